// A private mapping is how a reader maps files another process writes: it
// may settle things in its own memory, but the file must never see them, and
// what the writer writes later must still show through where the reader
// wrote nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "support/data_segment_files.h"
#include "support/temp_dir.h"
#include "util/mmap.h"

namespace kelvaran::testing {
namespace {

constexpr std::uint64_t kLen = 64 * 1024;

TEST(MappedFilePrivate, WritesStayInMemoryWhileTheWritersChangesShowThrough) {
  TempDir dir;
  const Path path = dir.path() / "f";
  auto writer = MappedFile::create(path, kLen);
  ASSERT_TRUE(writer);
  auto reader = MappedFile::open_private(path);
  ASSERT_TRUE(reader) << error_text(reader);
  ASSERT_EQ(reader->size(), kLen);

  reader->view().mutable_data()[10] = 0xAB;        // the reader settles a byte
  writer->view().mutable_data()[kLen - 1] = 0x5C;  // the writer writes elsewhere
  ASSERT_TRUE(reader->flush());
  ASSERT_FALSE(reader->grow(2 * kLen));  // its descriptor cannot change the file
  ASSERT_TRUE(writer->flush());

  EXPECT_EQ(reader->view().data()[10], 0xAB);
  EXPECT_EQ(reader->view().data()[kLen - 1], 0x5C);
  const std::vector<std::uint8_t> on_disk = file_bytes(path);
  ASSERT_EQ(on_disk.size(), kLen);
  EXPECT_EQ(on_disk[10], 0);
  EXPECT_EQ(on_disk[kLen - 1], 0x5C);

  *reader = MappedFile();
  EXPECT_EQ(file_bytes(path), on_disk);
}

}  // namespace
}  // namespace kelvaran::testing
