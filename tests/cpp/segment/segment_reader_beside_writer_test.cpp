// A read-only opener of a dataset's segments (a second store on a folder a
// writer holds) shares the files with that writer, which keeps writing past
// the ends the reader saw. Whatever the reader does to its own segments when
// it closes or drops them must leave every byte the writer wrote in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "index/index.h"
#include "segment/data.h"
#include "segment/set.h"
#include "support/data_segment_files.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

constexpr std::uint64_t kSpan = 4 << 20;
constexpr std::uint64_t kInitial = 1 << 20;
constexpr std::uint8_t kLevel = 3;

DataSegmentOptions data_options() {
  return {.segment_size = kSpan,
          .initial_size = kInitial,
          .compress_level = kLevel,
          .compress_type = CompressType::Zstd};
}

IndexOptions index_options(bool continuous) {
  return {.segments = {.segment_size = 1 << 20,
                       .initial_size = 1 << 20,
                       .compress_level = 0,
                       .compress_type = CompressType::Zstd},
          .continuous = continuous};
}

TEST(SegmentReaderBesideWriter, ClosingTheReadersDataSegmentsKeepsTheWritersNewerRecords) {
  TempDir dir;
  auto writer = SegmentSet::create(dir.path(), data_options());
  ASSERT_TRUE(writer) << error_text(writer);
  auto first = writer->write_record(1, filled(100), nullptr);
  ASSERT_TRUE(first) << error_text(first);
  ASSERT_TRUE(writer->flush_all());

  auto reader = SegmentSet::open(dir.path(), data_options(), /*read_only=*/true);
  ASSERT_TRUE(reader) << error_text(reader);
  ASSERT_EQ(reader->read_length(first->global(), nullptr), 100u);

  // Well past the page the reader's write end lies in, in the open block and
  // in blocks of their own.
  std::vector<std::pair<SegmentWrite, std::vector<std::uint8_t>>> later;
  for (std::int64_t ts = 2; ts < 40; ++ts) {
    std::vector<std::uint8_t> data = filled(ts % 3 == 0 ? 300 * 1024 : 9000, ts);
    auto w = writer->write_record(ts, data, nullptr);
    ASSERT_TRUE(w) << error_text(w);
    later.emplace_back(*w, std::move(data));
  }
  ASSERT_EQ(later.back().first.segment_start, 0u);

  ASSERT_TRUE(reader->close_all());
  DataSegment* seg = *writer->get_or_open(0);
  for (const auto& [w, data] : later) {
    auto r = seg->read_record(1, w.location, nullptr);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->data, data);
  }
}

// A writer caught between a record and its state words looks like an add a
// kill cut short. The reader settles it in its own memory only: the writer
// finishes and seals the block without ever finding a word changed under
// it, and the reader, which wrote nothing, sees the sealed block.
TEST(SegmentReaderBesideWriter, AReaderSettlesAWriteInProgressWithoutWriting) {
  TempDir dir;
  const Path path = dir.path() / "segment";
  auto writer = DataSegment::create(path, 0, data_options());
  ASSERT_TRUE(writer) << error_text(writer);
  std::vector<std::pair<RecordLocation, std::vector<std::uint8_t>>> written;
  for (std::int64_t ts = 0; ts < 6; ++ts) {  // the open block spans two pages
    // Noise, so that the sealed block overwrites the second page as well.
    std::vector<std::uint8_t> data = noise(1000, static_cast<std::uint64_t>(ts) + 1);
    auto at = writer->write_record(ts, data, kLevel);
    ASSERT_TRUE(at) << error_text(at);
    written.emplace_back(*at, std::move(data));
  }
  ASSERT_TRUE(writer->flush());
  // The last record and the block header are written, the words not yet.
  constexpr std::uint64_t kFive = 5 * (12 + 1000);
  patch_state_word(path, 6, kFive);
  patch_state_word(path, 7, 5);
  patch_state_word(path, 2, 124 + 16 + kFive);
  patch_state_word(path, 3, 5);
  const std::vector<std::uint8_t> in_progress = file_bytes(path);

  auto reader = DataSegment::open(path, 0, data_options(), /*read_only=*/true);
  ASSERT_TRUE(reader) << error_text(reader);
  EXPECT_EQ(reader->open_block_count(), 5u);
  EXPECT_EQ(file_bytes(path), in_progress);

  ASSERT_TRUE(writer->seal_pending_block(kLevel));
  for (std::size_t i = 0; i < 5; ++i) {
    auto r = reader->read_record(1, written[i].first, nullptr);
    ASSERT_TRUE(r) << i << ": " << error_text(r);
    EXPECT_EQ(r->data, written[i].second) << i;
  }
  ASSERT_TRUE(reader->close());
  ASSERT_TRUE(writer->close());
  auto reopened = DataSegment::open(path, 0, data_options());
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(reopened->record_count(), 6u);
}

TEST(SegmentReaderBesideWriter, DroppingTheReadersIndexKeepsTheWritersNewerEntries) {
  for (const bool continuous : {false, true}) {
    SCOPED_TRACE(continuous ? "continuous" : "sparse");
    TempDir dir;
    const Path index_dir = dir.path() / "index";
    auto writer = Index::create(index_dir, index_options(continuous));
    ASSERT_TRUE(writer) << error_text(writer);
    auto append = [&](std::int64_t ts) {
      const RecordLocation at{static_cast<std::uint64_t>(ts) * 64, 0};
      return continuous ? writer->append_with_fill(
                              ts == 1 ? std::nullopt : std::optional<std::int64_t>(ts - 1), ts, at,
                              nullptr)
                        : writer->append(ts, at, nullptr);
    };
    ASSERT_TRUE(append(1));
    ASSERT_TRUE(writer->flush_all());

    {
      auto reader = Index::open(index_dir, index_options(continuous), /*read_only=*/true);
      ASSERT_TRUE(reader) << error_text(reader);
      auto seen = reader->lookup(1);
      ASSERT_TRUE(seen && *seen) << error_text(seen);
      // Entries well past the page the reader's last entry lies in.
      for (std::int64_t ts = 2; ts <= 1000; ++ts) ASSERT_TRUE(append(ts)) << ts;
      ASSERT_TRUE(reader->close_all());
    }

    for (const std::int64_t ts : {2, 500, 1000}) {
      auto entry = writer->lookup(ts);
      ASSERT_TRUE(entry) << error_text(entry);
      ASSERT_TRUE(entry->has_value()) << ts;
      EXPECT_EQ((*entry)->location, (RecordLocation{static_cast<std::uint64_t>(ts) * 64, 0}));
    }
  }
}

}  // namespace
}  // namespace kelvaran::testing
