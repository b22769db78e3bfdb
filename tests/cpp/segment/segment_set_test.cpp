// The segment set: spans, lazy opening, growth and rollover with statistics,
// offset lookup, routing of in-place changes, closing and retention.
#include "segment/set.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dataset/dirty_queue.h"
#include "support/data_segment_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

constexpr std::uint64_t kSpan = 64 * 1024;     // data_segment_size in these tests
constexpr std::uint64_t kInitial = 16 * 1024;  // initial_data_segment_size
constexpr std::uint8_t kLevel = 3;
// The max_timestamp a segment with no readable records reports, as the broken file below shows.
constexpr std::int64_t kNoMax = std::numeric_limits<std::int64_t>::min();

// Records every hand-over; the watermark moves as the state file's would.
class RecordingObserver final : public SegmentStatsObserver {
 public:
  // The set reads this to decide what lies below the last hand-over. It starts at 0, and tests may
  // also set it directly.
  std::uint64_t stats_watermark() const override { return watermark; }
  // Copies the segments into the call record so the record does not depend on the span's storage
  // after the call returns.
  Status add_segment_stats(std::uint64_t new_watermark,
                           std::span<const SegmentStats> segments) override {
    calls.push_back({new_watermark, {segments.begin(), segments.end()}});
    // Advancing the watermark here is what keeps a later rollover from handing the same segments
    // over again.
    watermark = new_watermark;
    return {};
  }
  struct Call {
    std::uint64_t watermark;
    std::vector<SegmentStats> segments;
  };
  std::uint64_t watermark = 0;
  std::vector<Call> calls;
};

// An entry is open only while its variant holds a DataSegment; closed entries hold a
// ClosedDataSegment. A start with no entry gives false.
bool is_open(const SegmentSet& set, std::uint64_t start) {
  auto it = set.entries().find(start);
  return it != set.entries().end() && std::holds_alternative<DataSegment>(it->second);
}

// SetUp creates a fresh set in its own temporary folder; reset swaps in another one.
class SegmentSetTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(create()); }
  Result<SegmentSet> create() {
    return SegmentSet::create(dir.path(), {.segment_size = kSpan,
                                           .initial_size = kInitial,
                                           .compress_level = kLevel,
                                           .compress_type = CompressType::Zstd});
  }
  Result<SegmentSet> reopen_set() {
    return SegmentSet::open(dir.path(), {.segment_size = kSpan,
                                         .initial_size = kInitial,
                                         .compress_level = kLevel,
                                         .compress_type = CompressType::Zstd});
  }
  // A failing ASSERT here returns from reset only, leaving set unchanged, which is still null when
  // SetUp fails. The test's failure flag is set either way.
  void reset(Result<SegmentSet> s) {
    ASSERT_TRUE(s) << error_text(s);
    set = std::make_unique<SegmentSet>(std::move(*s));
  }
  std::filesystem::path file(std::uint64_t start) const {
    return dir.path() / "data" / segment_file_name_unsigned(start);
  }
  // Passes the observer so that any rollover reports to it. A failed write adds a non-fatal
  // failure and returns a default SegmentWrite, so callers must check HasFailure.
  SegmentWrite write(std::int64_t ts, const std::vector<std::uint8_t>& data) {
    auto w = set->write_record(ts, data, &observer);
    EXPECT_TRUE(w) << error_text(w);
    return w.value_or(SegmentWrite{});
  }
  // Writes 4 KiB records until one lands in a new segment; returns it.
  SegmentWrite fill_until_rollover(std::int64_t& ts) {
    // Taken once before the loop: the loop stops at the first write whose segment differs from
    // this start.
    const std::uint64_t start = set->latest_start();
    for (;;) {
      SegmentWrite w = write(ts++, filled(4096));
      // A failed write returns a default SegmentWrite whose segment_start may equal start. The
      // HasFailure check is what ends the loop then. ts is advanced in place, so callers continue
      // from the next timestamp.
      if (w.segment_start != start || ::testing::Test::HasFailure()) return w;
    }
  }

  TempDir dir;
  RecordingObserver observer;
  std::unique_ptr<SegmentSet> set;
};

// Creating the set makes the folder but no segment. The first write makes segment 0 at kInitial
// bytes and moves next_start on by one span.
TEST_F(SegmentSetTest, TheFirstWriteCreatesTheSegmentNamedByTwentyZeros) {
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data"));
  EXPECT_EQ(set->next_start(), 0u);
  EXPECT_TRUE(set->entries().empty());

  const SegmentWrite w = write(5, bytes_of("first"));
  EXPECT_EQ(w.segment_start, 0u);
  EXPECT_EQ(w.location, (RecordLocation{0, 0}));
  EXPECT_EQ(w.global(), (RecordLocation{0, 0}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "00000000000000000000"));
  EXPECT_EQ(std::filesystem::file_size(file(0)), kInitial);
  EXPECT_EQ(set->next_start(), kSpan);
  EXPECT_EQ(set->latest_start(), 0u);
  EXPECT_TRUE(observer.calls.empty());  // watermark 0: nothing below the new segment
}

TEST_F(SegmentSetTest, AFullSegmentGrowsOnceAndThenRollsOverWithItsStatistics) {
  std::int64_t ts = 0;
  write(ts++, filled(4096));
  EXPECT_EQ(std::filesystem::file_size(file(0)), kInitial);
  const SegmentWrite moved = fill_until_rollover(ts);
  ASSERT_FALSE(HasFailure());

  // Grown 16 -> 32 -> 64 KiB (the maximum) before the rollover.
  EXPECT_EQ(std::filesystem::file_size(file(0)), kSpan);
  // The record that moved is the first in the new segment: local {0, 0}, and global block offset 0
  // + kSpan.
  EXPECT_EQ(moved.segment_start, kSpan);
  EXPECT_EQ(moved.location, (RecordLocation{0, 0}));
  EXPECT_EQ(moved.global(), (RecordLocation{kSpan, 0}));
  EXPECT_EQ(set->next_start(), 2 * kSpan);
  EXPECT_EQ(std::filesystem::file_size(file(kSpan)), kInitial);

  // The old segment stays open as a DataSegment, but it is no longer writable and has no unflushed
  // changes.
  auto& old_seg = std::get<DataSegment>(set->entries().at(0));
  EXPECT_FALSE(old_seg.writable());
  EXPECT_TRUE(old_seg.is_clean());
  // Its open raw block stays raw: a rollover only flushes.
  EXPECT_EQ(le_at(file_bytes(file(0)), kDataAt + 4, 2), 0u);
  // ts was advanced once more for the record that moved. For example, if ts ends at 12, records 0
  // to 10 are in segment 0 and record 11 is in the new one, so the count is 11.
  const std::uint64_t records = old_seg.record_count();
  EXPECT_EQ(records, static_cast<std::uint64_t>(ts - 1));

  // Exactly one hand-over. Creating segment 0 caused none, since nothing lay below watermark 0.
  ASSERT_EQ(observer.calls.size(), 1u);
  // The watermark moves to the new segment's start, so only segment 0 lies below it.
  EXPECT_EQ(observer.calls[0].watermark, kSpan);
  ASSERT_EQ(observer.calls[0].segments.size(), 1u);
  const SegmentStats& s = observer.calls[0].segments[0];
  EXPECT_EQ(s.start_offset, 0u);
  EXPECT_EQ(s.record_count, records);
  EXPECT_EQ(s.data_size, old_seg.used());
  // Each record counts 12 bytes on top of its 4096 data bytes.
  EXPECT_EQ(s.uncompressed_size, records * (4096 + 12));
  EXPECT_EQ(s.min_timestamp, 0);
  EXPECT_EQ(s.max_timestamp, static_cast<std::int64_t>(records) - 1);
  EXPECT_EQ(observer.watermark, kSpan);

  // Records on both sides of the rollover read back.
  for (RecordLocation loc : {RecordLocation{0, 0}, moved.global()}) {
    // The lookup goes by global offset; the local location subtracts the segment's file_offset.
    // For the moved record that is kSpan - kSpan = 0.
    auto seg = set->segment_for_offset(loc.block_offset);
    ASSERT_TRUE(seg) << error_text(seg);
    auto r = (*seg)->read_record(set->cache_id(),
                                 {loc.block_offset - (*seg)->file_offset(), loc.in_block}, nullptr);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->data, filled(4096));
  }
}

// Starts the set again with a 4096-byte initial size, so a single 4 KiB record already forces
// growth.
TEST_F(SegmentSetTest, AfterARolloverTheNewSegmentGrowsAsFarAsTheRecordNeeds) {
  reset(SegmentSet::create(dir.path(), {.segment_size = kSpan,
                                        .initial_size = 4096,
                                        .compress_level = kLevel,
                                        .compress_type = CompressType::Zstd}));
  // A 4 KiB record takes 4124 bytes: more than a fresh 4 KiB segment holds.
  std::int64_t ts = 0;
  const SegmentWrite moved = fill_until_rollover(ts);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(std::filesystem::file_size(file(0)), kSpan);
  EXPECT_FALSE(std::get<DataSegment>(set->entries().at(0)).writable());
  // The record that rolled over grew the new segment once and landed there.
  EXPECT_EQ(moved.global(), (RecordLocation{kSpan, 0}));
  // One doubling from 4096 was enough for the record that rolled over.
  EXPECT_EQ(std::filesystem::file_size(file(kSpan)), 8192u);
  EXPECT_EQ(set->next_start(), 2 * kSpan);

  // One write grows as often as it must: 8 -> 16 -> 32 KiB for 20 KiB.
  const auto big = filled(20 * 1024);
  // The 20 KiB record does not fit in 8 KiB or 16 KiB, so one write doubles twice, to 32768.
  const SegmentWrite w = write(ts++, big);
  EXPECT_EQ(w.segment_start, kSpan);
  EXPECT_EQ(std::filesystem::file_size(file(kSpan)), 32768u);
  // Growth inside the span does not start a new segment, so next_start is unchanged.
  EXPECT_EQ(set->next_start(), 2 * kSpan);

  // A record no segment of this size can hold is full even at the maximum.
  EXPECT_EQ(error_text(set->write_record(ts, filled(kSpan), &observer)),
            "segment full (expansion needed)");
}

// SetUp only makes the folder, so no set exists until open_set. Tests lay files down first with
// make_file.
class SegmentFilesTest : public SegmentSetTest {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir.path() / "data"); }
  // A segment file written directly, one small record per timestamp.
  void make_file(std::uint64_t start, const std::vector<std::int64_t>& timestamps,
                 const std::string& name = "") {
    // A given name overrides the grid name, to test which names the folder scan takes.
    const auto path = name.empty() ? file(start) : dir.path() / "data" / name;
    auto seg = DataSegment::create(path, start,
                                   {.segment_size = kSpan,
                                    .initial_size = kInitial,
                                    .compress_level = kLevel,
                                    .compress_type = CompressType::Zstd});
    ASSERT_TRUE(seg) << error_text(seg);
    // Each timestamp gets a one-byte record "r".
    for (std::int64_t ts : timestamps) ASSERT_TRUE(seg->write_record(ts, bytes_of("r"), kLevel));
  }
  void open_set() { reset(reopen_set()); }
};

TEST_F(SegmentFilesTest, OpeningReadsEveryHeaderAndKeepsEverySegmentClosed) {
  make_file(0, {1, 2, 3});
  make_file(2 * kSpan, {10, 11});
  open_set();
  // One span past the highest start, 2 * kSpan. The empty span at kSpan is not filled.
  EXPECT_EQ(set->next_start(), 3 * kSpan);
  ASSERT_EQ(set->entries().size(), 2u);
  for (const auto& [start, entry] : set->entries()) {
    EXPECT_TRUE(std::holds_alternative<ClosedDataSegment>(entry)) << start;
  }
  const auto& first = std::get<ClosedDataSegment>(set->entries().at(0));
  EXPECT_EQ(first.path, file(0));
  EXPECT_EQ(first.file_size, kInitial);
  EXPECT_EQ(first.state.record_count, 3u);
  // 16 bytes plus 16 for each of the three one-byte records, 64 in all.
  EXPECT_EQ(first.state.used, 16u + 3 * 16);
  // Each one-byte record counts 1 + 12 = 13 raw bytes.
  EXPECT_EQ(first.state.raw_bytes, 3u * 13);
  EXPECT_EQ(first.state.min_timestamp, 1);
  EXPECT_EQ(first.state.max_timestamp, 3);
  EXPECT_EQ(first.state.invalid_count, 0u);

  // The latest span continues in its own segment.
  const SegmentWrite w = write(12, bytes_of("more"));
  EXPECT_EQ(w.segment_start, 2 * kSpan);
  EXPECT_EQ(w.location, (RecordLocation{0, 8}));
  EXPECT_TRUE(is_open(*set, 2 * kSpan));
  EXPECT_FALSE(is_open(*set, 0));
  // No new segment was created, so nothing is handed over.
  EXPECT_TRUE(observer.calls.empty());
}

TEST_F(SegmentFilesTest, OnlySegmentNamesAreTakenFromTheFolder) {
  // The ".old" suffix keeps this copy out. The "+131072" name below is taken, as the max_timestamp
  // 2 at 2 * kSpan confirms.
  make_file(0, {1}, "00000000000000000000.old");
  make_file(2 * kSpan, {2}, fmt::format("+{}", 2 * kSpan));
  // None of these names is taken, including a signed "-7" in the unsigned data folder.
  for (const char* junk : {"abc", "12a", "-7", "0x10", "00000000000000000009.a.b"}) {
    std::ofstream(dir.path() / "data" / junk) << "not a segment";
  }
  // A folder under a segment name is not taken as a segment.
  std::filesystem::create_directories(dir.path() / "data" / segment_file_name_unsigned(3 * kSpan));
  // A device under a segment name would block or mislead a header read.
  std::filesystem::create_symlink("/dev/null",
                                  dir.path() / "data" / segment_file_name_unsigned(4 * kSpan));
  // Three bytes under a grid name: still listed, but with no statistics.
  std::ofstream(file(kSpan)) << "KVA";  // 3 bytes
  open_set();

  std::vector<std::uint64_t> starts;
  for (const auto& [start, entry] : set->entries()) starts.push_back(start);
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, kSpan, 2 * kSpan}));
  // Neither the folder at 3 * kSpan nor the link at 4 * kSpan moves next_start past 3 * kSpan.
  EXPECT_EQ(set->next_start(), 3 * kSpan);
  EXPECT_EQ(std::get<ClosedDataSegment>(set->entries().at(2 * kSpan)).state.max_timestamp, 2);

  // An unreadable file is kept with empty statistics; its error shows on use.
  const auto& broken = std::get<ClosedDataSegment>(set->entries().at(kSpan));
  // Zero records and no timestamp: nothing could be read from the 3-byte file.
  EXPECT_EQ(broken.state.record_count, 0u);
  EXPECT_EQ(broken.state.max_timestamp, kNoMax);
  // The header error appears only when the segment is opened.
  EXPECT_EQ(error_text(set->get_or_open(kSpan)),
            "invalid data: truncated fixed header prefix: need 9 bytes, got 3");
  // The failed open leaves the entry closed, and segment 0 still opens.
  EXPECT_FALSE(is_open(*set, kSpan));
  EXPECT_TRUE(set->get_or_open(0));
}

TEST_F(SegmentFilesTest, StartsOffTheSpanGridAreSkippedWithAWarningAndKept) {
  struct Case {
    const char* name;
    std::string file_name;
  };
  // Every name is off the span grid or outside the i64 range. 1 << 63 is a multiple of kSpan, but
  // it cannot be a signed offset.
  const Case cases[] = {
      {"a sign before a start inside the first span", "+5"},
      {"a start inside the first span", "5"},
      {"a start inside a later span", std::to_string(kSpan + 1)},
      {"the largest u64", std::to_string(std::numeric_limits<std::uint64_t>::max())},
      {"on the grid but past the i64 range", std::to_string(std::uint64_t{1} << 63)},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty folder with only segment 0 and the stray copy.
    std::filesystem::remove_all(dir.path() / "data");
    std::filesystem::create_directories(dir.path() / "data");
    make_file(0, {1});
    // A stray copy of a real segment under the name.
    const auto stray = dir.path() / "data" / c.file_name;
    std::filesystem::copy_file(file(0), stray);

    LogCapture logs;
    open_set();
    // Only segment 0 is listed, and next_start ignores the skipped name.
    ASSERT_EQ(set->entries().size(), 1u) << c.name;
    EXPECT_TRUE(set->entries().contains(0)) << c.name;
    EXPECT_EQ(set->next_start(), kSpan) << c.name;
    EXPECT_TRUE(logs.contains(fmt::format("[open] skipping data segment {}", stray.string())))
        << c.name;
    // Skipping never deletes the stray file.
    EXPECT_TRUE(std::filesystem::exists(stray)) << c.name;

    // Writes land where reads find them.
    const SegmentWrite w = write(2, bytes_of("after"));
    // The write goes to segment 0, not to a start taken from the stray name, and reads back its 5
    // bytes.
    EXPECT_EQ(w.segment_start, 0u) << c.name;
    EXPECT_EQ(*set->read_length(w.global(), nullptr), 5u) << c.name;
    set.reset();  // its segments are flushed before the folder goes
  }
}

TEST_F(SegmentFilesTest, AMissingFolderIsAnEmptySetAndAnUnlistableOneIsAnError) {
  std::filesystem::remove(dir.path() / "data");
  open_set();
  EXPECT_TRUE(set->entries().empty());
  EXPECT_EQ(set->next_start(), 0u);
  // Opening a set with no folder does not create one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));

  // A regular file where the folder should be makes listing fail, with an Io error.
  std::ofstream(dir.path() / "data") << "a file where the folder should be";
  auto r = reopen_set();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST_F(SegmentFilesTest, AfterRetentionRemovedTheLatestSpanANewSegmentIsCreated) {
  make_file(0, {1000});  // survives retention
  make_file(kSpan, {5});
  open_set();
  observer.watermark = kSpan;  // segment 0 was counted when S was created
  // With a cutoff of 100, segment kSpan (newest 5) goes and segment 0 (newest 1000) stays.
  const auto removed = set->reclaim_expired(100);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].start_offset, kSpan);
  // next_start is not lowered when the latest segment goes, so start kSpan is not reused.
  EXPECT_EQ(set->next_start(), 2 * kSpan);

  const SegmentWrite w = write(2000, bytes_of("next"));
  EXPECT_EQ(w.segment_start, 2 * kSpan);
  EXPECT_EQ(w.location, (RecordLocation{0, 0}));
  EXPECT_EQ(set->next_start(), 3 * kSpan);
  // The survivor took nothing and is still closed.
  EXPECT_FALSE(is_open(*set, 0));
  // The closed survivor's file on disk still holds exactly its one record.
  EXPECT_EQ(state_word(file_bytes(file(0)), kStateRecordCount), 1u);
  ASSERT_EQ(observer.calls.size(), 1u);
  // Segment 0 was already below watermark kSpan and segment kSpan is gone, so the hand-over
  // carries only the new watermark.
  EXPECT_EQ(observer.calls[0].watermark, 2 * kSpan);
  EXPECT_TRUE(observer.calls[0].segments.empty());
}

TEST_F(SegmentFilesTest, ALatestSegmentClaimingMoreThanItsSpanGivesWayToTheNext) {
  make_file(0, {1});
  // These patched words make segment 0 claim more data than its span allows. The next write must
  // go to a new segment at kSpan instead.
  patch_state_word(file(0), kStateOpenBlockOffset, ~0ull);
  patch_state_word(file(0), kStateWriteEnd, 124 + kSpan - 27);
  open_set();
  const SegmentWrite w = write(2, bytes_of("x"));
  EXPECT_EQ(w.segment_start, kSpan);
  EXPECT_EQ(set->next_start(), 2 * kSpan);
}

TEST_F(SegmentFilesTest, OffsetsFindTheSegmentOfTheirSpan) {
  make_file(0, {1});
  make_file(2 * kSpan, {2});
  open_set();
  // Any offset inside span 0, from 0 up to kSpan - 1, maps to segment 0.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{16}, kSpan - 1}) {
    auto seg = set->segment_for_offset(offset);
    ASSERT_TRUE(seg) << error_text(seg);
    EXPECT_EQ((*seg)->file_offset(), 0u);
  }
  auto seg = set->segment_for_offset(2 * kSpan + 100);
  ASSERT_TRUE(seg);
  EXPECT_EQ((*seg)->file_offset(), 2 * kSpan);
  // kSpan has no file, so offsets in that span find nothing. get_or_open also requires an exact
  // start.
  EXPECT_EQ(error_text(set->segment_for_offset(kSpan + 7)),
            fmt::format("not found: no segment contains offset {}", kSpan + 7));
  EXPECT_EQ(error_text(set->get_or_open(kSpan)),
            fmt::format("not found: no segment at offset {}", kSpan));
  // The one-byte record at the start of segment 2 * kSpan.
  EXPECT_EQ(set->read_length(RecordLocation{2 * kSpan, 0}, nullptr), 1u);
}

TEST_F(SegmentFilesTest, AfterCloseAllAReadReopensExactlyTheSegmentHoldingIt) {
  make_file(0, {1});
  make_file(kSpan, {2});
  make_file(2 * kSpan, {3});
  open_set();
  for (std::uint64_t start : {std::uint64_t{0}, kSpan, 2 * kSpan})
    ASSERT_TRUE(set->get_or_open(start));
  // Every entry turns closed again, keeping the statistics read from its state.
  ASSERT_TRUE(set->close_all());
  for (const auto& [start, entry] : set->entries()) EXPECT_FALSE(is_open(*set, start));
  const auto& closed = std::get<ClosedDataSegment>(set->entries().at(kSpan));
  EXPECT_EQ(closed.state.record_count, 1u);
  EXPECT_EQ(closed.state.max_timestamp, 2);

  // The read reopens only the segment holding offset kSpan; the other two stay closed.
  EXPECT_EQ(set->read_length(RecordLocation{kSpan, 0}, nullptr), 1u);
  EXPECT_FALSE(is_open(*set, 0));
  EXPECT_TRUE(is_open(*set, kSpan));
  EXPECT_FALSE(is_open(*set, 2 * kSpan));
}

TEST_F(SegmentFilesTest, CountingAnInvalidRecordInAClosedSegmentLeavesItClosed) {
  make_file(0, {1});
  make_file(kSpan, {2});
  open_set();
  // Offset 5 falls in span 0. The count is changed in both the closed entry and its file, without
  // opening the segment.
  ASSERT_TRUE(set->increment_invalid_record_count(5));
  EXPECT_FALSE(is_open(*set, 0));
  EXPECT_EQ(std::get<ClosedDataSegment>(set->entries().at(0)).state.invalid_count, 1u);
  EXPECT_EQ(state_word(file_bytes(file(0)), kStateInvalidCount), 1u);

  ASSERT_TRUE(set->get_or_open(kSpan));
  // An open segment takes the count in memory.
  ASSERT_TRUE(set->increment_invalid_record_count(kSpan));
  EXPECT_EQ(std::get<DataSegment>(set->entries().at(kSpan)).invalid_count(), 1u);
  // 3 * kSpan lies past every segment, so there is no owner.
  EXPECT_EQ(error_text(set->increment_invalid_record_count(3 * kSpan)),
            fmt::format("not found: no segment contains offset {}", 3 * kSpan));
}

TEST_F(SegmentSetTest, CorrectionsAndAppendsOnlyReachTheLatestSegmentsData) {
  // With no segment at all, there is nothing to correct.
  EXPECT_EQ(error_text(set->correction_write(0, 0, bytes_of("x"))),
            "invalid data: no segment available for correction write");
  std::int64_t ts = 0;
  const SegmentWrite old_write = write(ts++, filled(4096));
  const SegmentWrite last = fill_until_rollover(ts);
  ASSERT_FALSE(HasFailure());
  const std::uint64_t old_offset = old_write.global().block_offset;

  struct Case {
    std::uint64_t offset;
    std::string correction, append;
  };
  // Offset kSpan + used is one past the latest segment's data, the second rejected case.
  const std::uint64_t used = std::get<DataSegment>(set->entries().at(kSpan)).used();
  const Case cases[] = {
      {old_offset,
       fmt::format(
           "invalid data: correction write: block_offset {} is not in the latest segment {}",
           old_offset, kSpan),
       "invalid data: append: target block is not in the latest segment"},
      {kSpan + used,
       fmt::format(
           "invalid data: correction write: block_offset {} is not in the latest segment [{}, {})",
           kSpan + used, kSpan, kSpan + used),
       "invalid data: append: block_offset is outside latest segment data"},
  };
  for (const Case& c : cases) {
    // Both in-place changes refuse an offset in the older segment and one at the latest segment's
    // end.
    EXPECT_EQ(error_text(set->correction_write(c.offset, 0, bytes_of("x"))), c.correction);
    EXPECT_EQ(error_text(set->append_to_record(c.offset, 0, bytes_of("x"))), c.append);
  }

  const RecordLocation g = last.global();
  // "fixed" is 5 bytes. The append returns that previous length, and "+more" adds 5 more, for 10.
  ASSERT_TRUE(set->correction_write(g.block_offset, g.in_block, bytes_of("fixed")));
  auto previous = set->append_to_record(g.block_offset, g.in_block, bytes_of("+more"));
  ASSERT_TRUE(previous) << error_text(previous);
  EXPECT_EQ(*previous, 5u);
  EXPECT_EQ(set->read_length(g, nullptr), 10u);
}

// A failed growth leaves the full segment without a view and the rollover
// moves writes on; its records must stay readable while it is not closed.
TEST_F(SegmentSetTest, AnOlderSegmentLeftWithoutAViewIsMappedAgainForReads) {
  std::int64_t ts = 0;
  const SegmentWrite first = write(ts++, bytes_of("in the old segment"));
  fill_until_rollover(ts);
  ASSERT_FALSE(HasFailure());
  auto opened = set->get_or_open(0);
  ASSERT_TRUE(opened) << error_text(opened);
  DataSegment& old = **opened;
  ASSERT_FALSE(old.writable());
  // Drops the old segment's view while leaving it open and not writable.
  DataSegmentTestPeer::lose_view(old);

  // "in the old segment" is 18 bytes. The record is still read through the view made again, with
  // its timestamp 0.
  auto len = set->read_length(first.global(), nullptr);
  ASSERT_TRUE(len) << error_text(len);
  EXPECT_EQ(*len, 18u);
  auto seg = set->segment_for_offset(first.global().block_offset);
  ASSERT_TRUE(seg) << error_text(seg);
  EXPECT_EQ((*seg)->read_record(0, first.location, nullptr),
            (Record{0, bytes_of("in the old segment")}));
  // Reading it does not let it take records again.
  EXPECT_FALSE(old.writable());
  // The next write still goes to the latest segment at kSpan.
  EXPECT_EQ(write(ts, bytes_of("next")).segment_start, kSpan);
}

TEST_F(SegmentSetTest, TheNotifierReachesOpenNewAndReopenedSegments) {
  auto queue = std::make_shared<DirtyQueue>();
  const DataSetKey key("ds", "t");
  std::int64_t ts = 0;
  write(ts++, bytes_of("before any notifier"));
  set->set_dirty_notifier(make_dirty_notifier(key, queue));
  // The open segment has unflushed changes: it announces itself at once.
  EXPECT_EQ(queue->take_all(), (std::vector<DirtyEntry>{{key, DirtyDataSegment{0}}}));

  // The rollover creates segment kSpan, and the last announcement names it.
  fill_until_rollover(ts);
  ASSERT_FALSE(HasFailure());
  std::vector<DirtyEntry> taken = queue->take_all();
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), (DirtyEntry{key, DirtyDataSegment{kSpan}}));

  // close_all closes everything; the next write reopens the latest segment, which announces
  // itself.
  ASSERT_TRUE(set->close_all());
  write(ts++, bytes_of("after reopening"));
  EXPECT_EQ(queue->take_all(), (std::vector<DirtyEntry>{{key, DirtyDataSegment{kSpan}}}));

  // Once the notifier is cleared and everything is flushed, a write announces nothing.
  set->set_dirty_notifier(std::nullopt);
  ASSERT_TRUE(set->flush_all());
  write(ts++, bytes_of("no notifier"));
  EXPECT_TRUE(queue->take_all().empty());
}

TEST_F(SegmentSetTest, FlushingAListedSegmentSkipsAbsentClosedAndCleanOnes) {
  std::int64_t ts = 0;
  write(ts++, bytes_of("a"));
  EXPECT_FALSE(std::get<DataSegment>(set->entries().at(0)).is_clean());
  // kSpan has no segment; flushing it still succeeds.
  EXPECT_TRUE(set->flush_segment(kSpan));  // absent
  ASSERT_TRUE(set->flush_segment(0));
  EXPECT_TRUE(std::get<DataSegment>(set->entries().at(0)).is_clean());
  EXPECT_TRUE(set->flush_segment(0));  // clean
  ASSERT_TRUE(set->close_all());
  // A closed segment is neither flushed nor opened by the call.
  EXPECT_TRUE(set->flush_segment(0));  // closed
  EXPECT_FALSE(is_open(*set, 0));
}

TEST_F(SegmentFilesTest, RetentionDeletesClosedSegmentsWhoseNewestRecordIsStrictlyOlder) {
  make_file(0, {50, 99});
  make_file(kSpan, {60, 100});
  // This segment never took a record, so it has no newest timestamp and is never expired.
  make_file(2 * kSpan, {});  // never took a record
  make_file(3 * kSpan, {-10, -6});
  make_file(4 * kSpan, {1});
  open_set();
  // Segment 0's invalid count must show up in the statistics its removal returns.
  ASSERT_TRUE(set->increment_invalid_record_count(0));
  ASSERT_TRUE(set->get_or_open(4 * kSpan));  // open: never a candidate

  LogCapture logs;
  // With a cutoff of -5, only segment 3 * kSpan (newest -6) is strictly older; segment 0's newest
  // 99 is not.
  EXPECT_TRUE(set->reclaim_expired(-5).size() == 1);  // only newest -6
  EXPECT_TRUE(
      logs.contains(fmt::format("[retention] deleted data segment: {}", file(3 * kSpan).string())));
  EXPECT_FALSE(std::filesystem::exists(file(3 * kSpan)));

  // With a cutoff of 100, segment 0 (newest 99) goes, while kSpan (newest exactly 100) stays.
  const auto removed = set->reclaim_expired(100);
  ASSERT_EQ(removed.size(), 1u);
  const SegmentStats& s = removed[0];
  EXPECT_EQ(s.start_offset, 0u);
  EXPECT_EQ(s.record_count, 2u);
  // Two one-byte records: 16 + 2 * 16 bytes used, and 2 * 13 raw bytes.
  EXPECT_EQ(s.data_size, 16u + 32);
  EXPECT_EQ(s.uncompressed_size, 26u);
  EXPECT_EQ(s.invalid_record_count, 1u);
  EXPECT_EQ(s.min_timestamp, 50);
  EXPECT_EQ(s.max_timestamp, 99);
  EXPECT_FALSE(std::filesystem::exists(file(0)));

  std::vector<std::uint64_t> starts;
  for (const auto& [start, entry] : set->entries()) starts.push_back(start);
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{kSpan, 2 * kSpan, 4 * kSpan}));
  // next_start is unchanged by removals.
  EXPECT_EQ(set->next_start(), 5 * kSpan);

  // With everything closed and expired only the never-written one stays.
  ASSERT_TRUE(set->close_all());
  // After close_all, segments kSpan (newest 100) and 4 * kSpan (newest 1) both go.
  EXPECT_EQ(set->reclaim_expired(std::numeric_limits<std::int64_t>::max()).size(), 2u);
  EXPECT_EQ(set->entries().size(), 1u);
  EXPECT_TRUE(set->entries().contains(2 * kSpan));
  // With the latest segments gone, next_start still stays at 5 * kSpan, where the next write
  // lands.
  EXPECT_EQ(set->next_start(), 5 * kSpan);
  EXPECT_EQ(write(7, bytes_of("after")).segment_start, 5 * kSpan);
}

TEST_F(SegmentFilesTest, RetentionKeepsASegmentWhoseFileCannotBeRemoved) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> before;  // done to the file of span 0
    bool kept;
  };
  // A file that is already gone counts as removed and returns its statistics. A folder in its
  // place cannot be unlinked, so the entry is kept and a warning mentioning keeping is logged.
  const Case cases[] = {
      {"removable", [](const auto&) {}, false},
      {"gone already", [](const auto& p) { std::filesystem::remove(p); }, false},
      // unlink refuses a folder, whoever runs the test.
      {"not removable",
       [](const auto& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directories(p / "inside");
       },
       true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.path() / "data");
    std::filesystem::create_directories(dir.path() / "data");
    make_file(0, {50, 60});
    make_file(kSpan, {200});
    open_set();
    // Done after opening, so the set still lists segment 0 whatever happened to its file.
    c.before(file(0));

    LogCapture logs;
    const auto removed = set->reclaim_expired(100);
    EXPECT_EQ(removed.size(), c.kept ? 0u : 1u) << c.name << ": the statistics go with the file";
    EXPECT_EQ(set->entries().contains(0), c.kept) << c.name;
    const std::string kept_text =
        fmt::format("[retention] failed to delete {}: ", file(0).string());
    EXPECT_EQ(logs.contains(kept_text), c.kept) << c.name;
    if (c.kept) {
      EXPECT_TRUE(logs.contains("(keeping)")) << c.name;
      // Every log line that starts with the failure text must be a warning.
      for (const auto& r : logs.records()) {
        if (r.message.starts_with(kept_text)) {
          EXPECT_EQ(r.level, log::Level::Warn) << c.name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvaran::testing
