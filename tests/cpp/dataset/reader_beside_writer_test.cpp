// A read-only store beside the folder's writer, each change of the writer
// reached by stopping the writer there: the reader either reads what the
// writer wrote at that timestamp, or is told plainly that the dataset it
// opened is gone; never another dataset's record, never a failure that is
// only the writer's progress.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/decimal_file.h"
#include "support/data_segment_files.h"
#include "support/store_fixture.h"
#include "util/test_hook.h"

namespace kelvaran::testing {
namespace {

// `tag` and the timestamp, then noise up to `len` bytes: a record that
// says which dataset wrote it.
std::vector<std::uint8_t> tagged(const std::string& tag, std::int64_t ts, std::size_t len) {
  std::vector<std::uint8_t> b = noise(len, static_cast<std::uint64_t>(ts) + 1);
  const std::string head = tag + ":" + std::to_string(ts) + ":";
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

DatasetOptionsBuilder small_segments(std::uint64_t segment, std::uint64_t initial) {
  DatasetOptionsBuilder b;
  b.data_segment_size(segment).initial_data_segment_size(initial).compress_level(1);
  return b;
}

TEST(ReaderBesideWriter, ADatasetDroppedAndCreatedAgainIsReportedGoneNotReadFromTheNewOne) {
  TempDir tmp;
  auto writer = open_store(tmp.path());
  constexpr std::int64_t kCount = 24;
  constexpr std::size_t kLen = 40'000;  // several records per 256 KiB segment
  auto write_all = [&](const std::string& tag) {
    auto h = writer->create_dataset("d", "t", small_segments(256u << 10, 64u << 10));
    ASSERT_TRUE(h) << h.error().to_string();
    for (std::int64_t ts = 1; ts <= kCount; ++ts) ASSERT_TRUE(h->write(ts, tagged(tag, ts, kLen)));
    ASSERT_TRUE(h->flush());
  };
  write_all("old");

  auto reader = open_read_only(tmp.path());
  auto seen = reader->open_dataset("d", "t");
  ASSERT_TRUE(seen) << seen.error().to_string();
  // Only the first segment is opened; the later ones are still paths.
  auto first = seen->read(1);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data, tagged("old", 1, kLen));

  ASSERT_TRUE(writer->drop_dataset("d", "t"));
  write_all("new");

  int gone = 0;
  for (std::int64_t ts = 1; ts <= kCount; ++ts) {
    auto r = seen->read(ts);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::NotFound) << r.error().to_string();
      EXPECT_NE(r.error().to_string().find("was dropped"), std::string::npos)
          << r.error().to_string();
      ++gone;
      continue;
    }
    ASSERT_TRUE(*r) << ts;
    EXPECT_EQ((*r)->data, tagged("old", ts, kLen)) << ts;
  }
  EXPECT_GT(gone, 0);
  auto range = seen->query_all(1, kCount);
  if (range) {
    for (const Record& rec : *range) EXPECT_EQ(rec.data, tagged("old", rec.timestamp, kLen));
  } else {
    EXPECT_EQ(range.error().kind(), ErrorKind::NotFound) << range.error().to_string();
  }
  // Opened again, the dataset is the new one.
  ASSERT_TRUE(seen->close());
  auto again = reader->open_dataset("d", "t");
  ASSERT_TRUE(again) << again.error().to_string();
  auto last = again->read(kCount);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->data, tagged("new", kCount, kLen));
}

// The writer adds to the open block past the end of the file the reader
// mapped, growing the file, and seals the block: the block the reader
// knew now runs past its view.
TEST(ReaderBesideWriter, ABlockThatGrewPastTheReadersViewIsReadOnceTheFileIsMappedAgain) {
  TempDir tmp;
  auto writer = open_store(tmp.path());
  auto h = writer->create_dataset("d", "t", small_segments(4u << 20, 64u << 10));
  ASSERT_TRUE(h) << h.error().to_string();
  constexpr std::size_t kLen = 1000;
  std::int64_t ts = 1;
  for (; ts <= 50; ++ts) ASSERT_TRUE(h->write(ts, tagged("w", ts, kLen)));
  ASSERT_TRUE(h->flush());

  auto reader = open_read_only(tmp.path());
  auto seen = reader->open_dataset("d", "t");
  ASSERT_TRUE(seen) << seen.error().to_string();
  ASSERT_TRUE(seen->read(1));

  // Past 64 KiB and then past one block: the first block is sealed.
  for (; ts <= 300; ++ts) ASSERT_TRUE(h->write(ts, tagged("w", ts, kLen)));
  ASSERT_TRUE(h->flush());
  for (std::int64_t t : {1, 25, 50}) {
    auto r = seen->read(t);
    ASSERT_TRUE(r) << t << ": " << r.error().to_string();
    ASSERT_TRUE(*r) << t;
    EXPECT_EQ((*r)->data, tagged("w", t, kLen)) << t;
    auto len = seen->read_length(t);
    ASSERT_TRUE(len) << len.error().to_string();
    EXPECT_EQ(*len, kLen);
  }
  auto range = seen->query_all(1, 50);
  ASSERT_TRUE(range) << range.error().to_string();
  EXPECT_EQ(range->size(), 50u);
}

// Runs `change` on the reader's thread the first time an open has read a
// dataset's identifier and not yet opened its folder.
class AfterIdentifierRead {
 public:
  explicit AfterIdentifierRead(std::function<void()> change) {
    change_ = std::move(change);
    test_hook::hook.store(&AfterIdentifierRead::hook, std::memory_order_relaxed);
  }
  ~AfterIdentifierRead() {
    test_hook::hook.store(nullptr, std::memory_order_relaxed);
    change_ = nullptr;
  }
  AfterIdentifierRead(const AfterIdentifierRead&) = delete;
  AfterIdentifierRead& operator=(const AfterIdentifierRead&) = delete;

 private:
  static void hook(test_hook::Point p) {
    if (p != test_hook::Point::DatasetIdentifierRead || !change_) return;
    std::function<void()> once = std::move(change_);
    change_ = nullptr;
    once();
  }
  static inline std::function<void()> change_;
};

TEST(ReaderBesideWriter, AnOpenThatADropAndCreationOvertakesTakesTheNewDatasetsIdentifier) {
  TempDir tmp;
  auto writer = open_store(tmp.path());
  constexpr std::int64_t kCount = 8;
  constexpr std::size_t kLen = 1000;
  auto write_all = [&](const std::string& tag) {
    auto h = writer->create_dataset("d", "t", small_segments(256u << 10, 64u << 10));
    ASSERT_TRUE(h) << h.error().to_string();
    for (std::int64_t ts = 1; ts <= kCount; ++ts) ASSERT_TRUE(h->write(ts, tagged(tag, ts, kLen)));
    ASSERT_TRUE(h->flush());
  };
  write_all("old");
  const Path dir = tmp.path() / "d" / "t";
  const std::uint64_t old_id = value_or_throw(read_dataset_identifier(dir), "identifier");

  auto reader = open_read_only(tmp.path());
  std::optional<DatasetHandle> seen;
  {
    AfterIdentifierRead overtake([&] {
      ASSERT_TRUE(writer->drop_dataset("d", "t"));
      write_all("new");
    });
    auto opened = reader->open_dataset("d", "t");
    ASSERT_TRUE(opened) << opened.error().to_string();
    seen.emplace(std::move(*opened));
  }
  const std::uint64_t new_id = value_or_throw(read_dataset_identifier(dir), "identifier");
  ASSERT_NE(new_id, old_id);
  // The identifier keys the dataset's blocks in the store's block cache.
  EXPECT_EQ(seen->identifier(), new_id);
  for (std::int64_t ts = 1; ts <= kCount; ++ts) {
    auto r = seen->read(ts);
    ASSERT_TRUE(r && *r) << ts;
    EXPECT_EQ((*r)->data, tagged("new", ts, kLen)) << ts;
  }
}

}  // namespace
}  // namespace kelvaran::testing
