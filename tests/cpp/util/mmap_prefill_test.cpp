// Prefilling a mapped file ahead of its owner's writes: pages past the write
// end are written as zeros through the descriptor before the stores reach
// them. The contents must be exactly what the owner wrote, whatever the
// steps and the growth, and an opened file's bytes are never the prefill's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/plain_files.h"
#include "support/temp_dir.h"
#include "util/fault.h"
#include "util/file.h"
#include "util/mmap.h"

namespace kelvaran::testing {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kHeader = 128;

std::uint8_t pattern_at(std::uint64_t at) { return static_cast<std::uint8_t>(at * 131 + 7) | 1; }

// A new file of `len` bytes whose first kHeader bytes are written and whose
// rest is fresh, as a segment's creation leaves it.
MappedFile created(const Path& path, std::uint64_t len) {
  auto f = MappedFile::create(path, len);
  EXPECT_TRUE(f) << f.error().to_string();
  std::uint8_t* p = f->view().mutable_data();
  for (std::uint64_t at = 0; at < kHeader; ++at) p[at] = pattern_at(at);
  f->hold_fresh_from(kHeader);
  return std::move(*f);
}

TEST(MappedFilePrefill, WritesLandWhateverTheirStepsAndTheGrowth) {
  struct Case {
    std::string name;
    std::uint64_t step;     // bytes each write appends
    std::uint64_t initial;  // the file's first length; it doubles when full
    std::uint64_t total;    // bytes written after the header
  };
  const std::vector<Case> cases = {
      {"small records", 112, 256 * kKiB, 3 * 1024 * kKiB},
      {"writes longer than the distance ahead", 300 * kKiB, 64 * kKiB, 2 * 1024 * kKiB},
      {"a file shorter than the distance ahead", 52, 16 * kKiB, 100 * kKiB},
      {"odd steps over odd lengths", 4099, 100 * kKiB + 3, 1024 * kKiB},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Path path = dir / "f";
    MappedFile f = created(path, c.initial);
    std::uint64_t end = kHeader;
    for (std::uint64_t writes = 1; end - kHeader < c.total; ++writes) {
      const std::uint64_t len = std::min(c.step, c.total - (end - kHeader));
      while (end + len > f.size()) ASSERT_TRUE(f.grow(f.size() * 2)) << c.name;
      // An owner moved while a helper makes its next pages keeps them.
      if (writes % 97 == 0) {
        MappedFile moved = std::move(f);
        f = std::move(moved);
      }
      f.prefill_before_write(end + len);
      std::uint8_t* p = f.view().mutable_data();
      for (std::uint64_t at = end; at < end + len; ++at) p[at] = pattern_at(at);
      end += len;
      // What follows the write end is zeros up to where the next write goes.
      ASSERT_TRUE(end == f.size() || p[end] == 0) << c.name;
    }
    ASSERT_TRUE(f.flush());
    const std::vector<std::uint8_t> on_disk = file_bytes(path);
    ASSERT_EQ(on_disk.size(), f.size()) << c.name;
    std::uint64_t wrong = 0;
    for (std::uint64_t at = 0; at < on_disk.size(); ++at) {
      wrong += on_disk[at] != (at < end ? pattern_at(at) : 0);
    }
    EXPECT_EQ(wrong, 0u) << c.name;
  }
}

TEST(MappedFilePrefill, AnOpenedFileIsPrefilledOnlyWhereItGrew) {
  TempDir dir;
  const Path path = dir / "f";
  const std::uint64_t len = 512 * kKiB;
  {
    auto file = File::open(path, OpenMode::CreateNew);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->set_len(len));
    // Bytes past where an owner may think its writes end: a reopened file
    // can hold anything there, and none of it is the prefill's to touch.
    const std::vector<std::uint8_t> held(8 * kKiB, 0xA5);
    ASSERT_TRUE(file->write_at(200 * kKiB, held));
    ASSERT_TRUE(file->write_at(len - held.size(), held));
  }
  auto f = MappedFile::open(path, true);
  ASSERT_TRUE(f) << f.error().to_string();
  f->prefill_before_write(100 * kKiB);
  f->prefill_before_write(len);
  ASSERT_TRUE(f->grow(2 * len));
  f->prefill_before_write(len + 4 * kKiB);
  ASSERT_TRUE(f->flush());
  const std::vector<std::uint8_t> on_disk = file_bytes(path);
  ASSERT_EQ(on_disk.size(), 2 * len);
  EXPECT_EQ(on_disk[200 * kKiB], 0xA5);
  EXPECT_EQ(on_disk[len - 1], 0xA5);
  EXPECT_EQ(on_disk[len], 0);
}

#ifndef NDEBUG
TEST(MappedFilePrefill, AWritePastTheFreshMarkWithoutNoticeIsCaught) {
  TempDir dir;
  MappedFile f = created(dir / "f", 1024 * kKiB);
  // A store past the fresh mark that no prefill_before_write announced: the
  // next prefill would overwrite it.
  f.view().mutable_data()[kHeader + 10] = 1;
  EXPECT_THROW(f.prefill_before_write(kHeader + 64), InternalFault);
}
#endif

}  // namespace
}  // namespace kelvaran::testing
