/*
 * Tests the continuous-mode index, in which each segment holds one slot per timestamp of a fixed
 * run and any gap is padded with sentinel filler entries. Table tests first check the free
 * functions for slot count, run start and run end. A fixture then creates or reopens an index in a
 * temporary directory and drives it through append_with_fill, write_out_of_order, delete_entry and
 * the range walks. Its helpers read every slot of a segment back through IndexTestPeer to check
 * which timestamp each position holds and whether it is a filler. The last tests use observer
 * failures and retention to check that each gap fill resumes at a segment's next free slot.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "index/continuous.h"
#include "index/index.h"
#include "support/index_support.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// By default this value is both the segment size and the initial size, so a default segment file
// is created at its full size.
constexpr std::uint64_t kSize = 16384;  // 508 slots per segment

// ---- Slot arithmetic ----

TEST(ContinuousSlots, SlotCountComesFromTheSegmentSize) {
  // The count is (size - 128) / 32, rounded down: 16384 gives 508, 160 gives exactly 1, and 191
  // still gives only 1. A size of 128 or less is too small, and sizes from 129 to 159 leave fewer
  // than 32 bytes, which cannot hold one entry.
  EXPECT_EQ(*continuous_slots_per_segment(16384), 508u);
  EXPECT_EQ(*continuous_slots_per_segment(16777216), (16777216u - 128) / 32);
  EXPECT_EQ(*continuous_slots_per_segment(160), 1u);
  EXPECT_EQ(*continuous_slots_per_segment(191), 1u);
  EXPECT_EQ(continuous_slots_per_segment(128).error().to_string(),
            "invalid data: index segment size 128 is too small");
  EXPECT_EQ(continuous_slots_per_segment(0).error().to_string(),
            "invalid data: index segment size 0 is too small");
  EXPECT_EQ(continuous_slots_per_segment(159).error().to_string(),
            "invalid data: index segment size 159 cannot hold an index entry");
}

// One table row: the run base, the slots per run n, a timestamp t, and the expected first
// timestamp of the run that holds t.
struct RunCase {
  std::int64_t base;
  std::uint64_t n;
  std::int64_t t;
  std::int64_t start;
};

class ContinuousRunStart : public ::testing::TestWithParam<RunCase> {};

TEST_P(ContinuousRunStart, IsTheFirstTimestampOfTheRun) {
  const RunCase& c = GetParam();
  auto start = continuous_run_start(c.base, c.n, c.t);
  ASSERT_TRUE(start.has_value()) << start.error().to_string();
  EXPECT_EQ(*start, c.start);
}

// The start is base plus the whole multiples of n that do not pass t. For base 1000, n 508 and t
// 2020: 1020 / 508 = 2 runs, so 1000 + 1016 = 2016. Negative bases work the same way, so with base
// -10 and n 4, timestamp 0 falls in the run starting at -2. The extreme rows check that a
// difference beyond the int64 range still resolves.
INSTANTIATE_TEST_SUITE_P(
    Table, ContinuousRunStart,
    ::testing::Values(RunCase{1000, 508, 1000, 1000}, RunCase{1000, 508, 1507, 1000},
                      RunCase{1000, 508, 1508, 1508}, RunCase{1000, 508, 2020, 2016},
                      RunCase{-10, 4, -7, -10}, RunCase{-10, 4, -6, -6}, RunCase{-10, 4, 0, -2},
                      // t - base leaves the 64-bit range: (2^64 - 1) mod 508 = 255
                      RunCase{kI64Min, 508, kI64Max, kI64Max - 255},
                      RunCase{kI64Min, 1, kI64Max, kI64Max},
                      RunCase{kI64Max, 508, kI64Max, kI64Max}));

// The last timestamp of a run is start + n - 1, here 1000 + 507 = 1507. A run whose end would pass
// the int64 maximum is clamped to that maximum instead of wrapping.
TEST(ContinuousSlots, RunLastSaturatesAtTheI64Limit) {
  EXPECT_EQ(continuous_run_last(1000, 508), 1507);
  EXPECT_EQ(continuous_run_last(kI64Max - 10, 508), kI64Max);
}

// ---- The index in continuous mode ----

class ContinuousIndexTest : public ::testing::Test {
 protected:
  Path index_dir() const { return dir_.path() / "index"; }

  // size sets the segment size and initial sets the size a segment file starts with. Passing a
  // smaller initial value forces the file to grow as slots fill.
  Index make(std::uint64_t size = kSize, std::uint64_t initial = kSize) {
    auto index = Index::create(index_dir(), {.segments = {.segment_size = size,
                                                          .initial_size = initial,
                                                          .compress_level = 0,
                                                          .compress_type = CompressType::Zstd},
                                             .continuous = true});
    EXPECT_TRUE(index.has_value()) << index.error().to_string();
    return std::move(*index);
  }
  // Always opens with the default sizes, so only indexes built with make()'s defaults should be
  // reopened this way.
  Index reopen() {
    auto index = Index::open(index_dir(), {.segments = {.segment_size = kSize,
                                                        .initial_size = kSize,
                                                        .compress_level = 0,
                                                        .compress_type = CompressType::Zstd},
                                           .continuous = true});
    EXPECT_TRUE(index.has_value()) << index.error().to_string();
    return std::move(*index);
  }
  // A new latest timestamp as the dataset writes it.
  static void write_latest(Index& index, std::optional<std::int64_t> previous, std::int64_t ts,
                           IndexRangeObserver* observer = nullptr) {
    // The location is derived from the timestamp, so later lookups can compare against loc(ts).
    // previous is the dataset's prior latest timestamp and is nullopt for the first write.
    auto st = index.append_with_fill(previous, ts, loc(static_cast<std::uint64_t>(ts)), observer);
    ASSERT_TRUE(st.has_value()) << ts << ": " << st.error().to_string();
  }
  static std::vector<std::int64_t> keys(const Index& index) {
    std::vector<std::int64_t> out;
    // Collects the start timestamp of each segment, in the order segments() yields them.
    for (const auto& [start, slot] : index.segments()) out.push_back(start);
    return out;
  }
  // Positions of every entry of one segment: (timestamp, sentinel?) pairs.
  static std::vector<std::pair<std::int64_t, bool>> layout(Index& index, std::int64_t start) {
    std::vector<std::pair<std::int64_t, bool>> out;
    // Opens the segment through the test peer so that its raw slots can be read, filler slots
    // included.
    auto& seg = IndexTestPeer::open_segment(index, start);
    for (std::uint64_t p = 0; p < seg.count(); ++p) {
      auto e = seg.read_entry(p);
      EXPECT_TRUE(e.has_value());
      // In continuous mode, position p must hold timestamp start + p. A mismatch fails the test
      // here rather than in the caller.
      EXPECT_EQ(e->timestamp, start + static_cast<std::int64_t>(p));
      out.emplace_back(e->timestamp, e->is_sentinel());
    }
    return out;
  }
  static std::vector<std::int64_t> fillers(const std::vector<std::pair<std::int64_t, bool>>& l) {
    std::vector<std::int64_t> out;
    for (auto [ts, sentinel] : l) {
      if (sentinel) out.push_back(ts);
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(ContinuousIndexTest, FirstWriteSetsTheBaseAndLandsAtPositionZero) {
  Index index = make();
  // Before any write there is no base, so segment starts cannot be computed, yet a lookup returns
  // an empty result rather than an error.
  EXPECT_EQ(index.entries_per_segment().value(), 508u);
  EXPECT_EQ(index.continuous_segment_start(5).error().to_string(),
            "not found: continuous index base timestamp missing");
  EXPECT_EQ(*index.lookup(1000), std::nullopt);

  write_latest(index, std::nullopt, 1000);
  EXPECT_EQ(index.base_timestamp(), 1000);
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{1000}));
  EXPECT_TRUE(std::filesystem::exists(index_file(index_dir(), 1000)));
  EXPECT_EQ(layout(index, 1000), (std::vector<std::pair<std::int64_t, bool>>{{1000, false}}));
  // The first timestamp becomes the base, so the runs are 1000..1507, then 1508..2015, and so on.
  EXPECT_EQ(*index.continuous_segment_start(1507), 1000);
  EXPECT_EQ(*index.continuous_segment_start(1508), 1508);
}

TEST_F(ContinuousIndexTest, GapInsideASegmentIsFilledUpToTheNewTimestamp) {
  Index index = make();
  write_latest(index, std::nullopt, 1000);
  // Writing 1003 after 1000 pads positions 1 and 2 with fillers. Writing 1006 after 1003 pads
  // positions 4 and 5, giving 7 slots in all.
  write_latest(index, 1000, 1003);
  write_latest(index, 1003, 1006);
  auto l = layout(index, 1000);
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(fillers(l), (std::vector<std::int64_t>{1001, 1002, 1004, 1005}));
  EXPECT_EQ((*index.lookup(1006))->location, loc(1006));
  EXPECT_TRUE((*index.lookup(1004))->is_sentinel());
}

TEST_F(ContinuousIndexTest, JumpCompletesTheOldSegmentAndStartsTheNewOneWithoutFilesBetween) {
  Index index = make();
  RecordingRangeObserver observer;
  write_latest(index, std::nullopt, 1000, &observer);
  // 1500 stays inside the first run. 2020 falls in the run starting at 2016, so segment 1000 is
  // padded through 1507 and segment 2016 gets fillers 2016..2019 before the entry.
  write_latest(index, 1000, 1500, &observer);
  write_latest(index, 1500, 2020, &observer);

  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{1000, 2016}));
  // The run 1508..2015 lies wholly inside the gap and gets no file, so a lookup of 1600 inside it
  // finds nothing.
  EXPECT_FALSE(std::filesystem::exists(index_file(index_dir(), 1508)));
  auto old = layout(index, 1000);
  ASSERT_EQ(old.size(), 508u);
  EXPECT_EQ(old.back(), (std::pair<std::int64_t, bool>{1507, true}));
  EXPECT_EQ(layout(index, 2016),
            (std::vector<std::pair<std::int64_t, bool>>{
                {2016, true}, {2017, true}, {2018, true}, {2019, true}, {2020, false}}));
  EXPECT_EQ(*index.lookup(1600), std::nullopt);
  // The segment the fillers created was announced with the range before it.
  ASSERT_EQ(observer.calls.size(), 2u);
  EXPECT_EQ(observer.calls[1], (RecordingRangeObserver::Range{{1000, 1507}}));
  EXPECT_EQ(index.timestamp_range(), (std::optional<TimestampRange>{{1000, 2020}}));
}

TEST_F(ContinuousIndexTest, OlderTimestampFillsItsHoleOrOverwritesItsFiller) {
  Index index = make();
  write_latest(index, std::nullopt, 1000);
  write_latest(index, 1000, 1500);
  write_latest(index, 1500, 2020);

  // A run no write touched gets its segment now, filled up to the slot.
  auto replaced = index.write_out_of_order(1600, loc(16), nullptr);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  EXPECT_EQ(*replaced, IndexEntry::sentinel_at(1600));
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{1000, 1508, 2016}));
  auto hole = layout(index, 1508);
  ASSERT_EQ(hole.size(), 93u);
  EXPECT_EQ(hole[92], (std::pair<std::int64_t, bool>{1600, false}));
  EXPECT_EQ(fillers(hole).size(), 92u);

  // Further up the same run the fill starts after what is written.
  ASSERT_TRUE(index.write_out_of_order(1610, loc(17), nullptr).has_value());
  EXPECT_EQ(layout(index, 1508).size(), 103u);

  // A filler slot is overwritten in place.
  EXPECT_EQ(*index.write_out_of_order(1004, loc(4), nullptr), IndexEntry::sentinel_at(1004));
  EXPECT_EQ((*index.lookup(1004))->location, loc(4));
  EXPECT_EQ(layout(index, 1000).size(), 508u);

  // A real entry reports what it replaced.
  EXPECT_EQ(*index.write_out_of_order(1004, loc(5), nullptr), (IndexEntry{1004, loc(4)}));
}

TEST_F(ContinuousIndexTest, DeleteTurnsTheSlotIntoAFillerAndRefusesEmptySlots) {
  Index index = make();
  write_latest(index, std::nullopt, 1000);
  write_latest(index, 1000, 1003);
  // Deleting returns the removed location and leaves a filler, so later positions keep their
  // timestamps. Deleting it again, deleting the original filler 1001, deleting 1004 (past the 4
  // slots), deleting 2000 (a run with no segment) and deleting 999 (below the base) each give a
  // distinct error.
  EXPECT_EQ(*index.delete_entry(1003), loc(1003));
  EXPECT_TRUE((*index.lookup(1003))->is_sentinel());
  EXPECT_EQ(index.delete_entry(1003).error().to_string(),
            "not found: no real data at timestamp 1003 (filler)");
  EXPECT_EQ(index.delete_entry(1001).error().to_string(),
            "not found: no real data at timestamp 1001 (filler)");
  EXPECT_EQ(index.delete_entry(1004).error().to_string(),
            "not found: no entry at timestamp 1004 to delete");
  EXPECT_EQ(index.delete_entry(2000).error().to_string(),
            "not found: no entry at timestamp 2000 to delete");
  EXPECT_EQ(index.delete_entry(999).error().to_string(),
            "not found: timestamp 999 is before continuous index base 1000");
}

TEST_F(ContinuousIndexTest, TimestampBelowTheBaseCannotBeWrittenAndReadsAsAbsent) {
  Index index = make();
  write_latest(index, std::nullopt, 1000);
  const std::string message = "not found: timestamp 999 is before continuous index base 1000";
  // All three write paths reject a timestamp below the base with the same message. Lookups below
  // the base, even at the int64 minimum, read as absent.
  EXPECT_EQ(index.append_with_fill(1000, 999, loc(1), nullptr).error().to_string(), message);
  EXPECT_EQ(index.write_out_of_order(999, loc(1), nullptr).error().to_string(), message);
  EXPECT_EQ(index.append_fillers(999, 1000, nullptr).error().to_string(), message);
  EXPECT_EQ(*index.lookup(999), std::nullopt);
  EXPECT_EQ(*index.lookup(kI64Min), std::nullopt);
}

TEST_F(ContinuousIndexTest, SizeWithoutRoomForOneEntryFailsEveryAppend) {
  // 150 - 128 leaves only 22 bytes, which is less than one 32-byte entry. The second append gets
  // the same error, so the first failure left no state that changes the outcome.
  Index index = make(150, 150);
  auto st = index.append_with_fill(std::nullopt, 5, loc(1), nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().to_string(),
            "invalid data: index segment size 150 cannot hold an index entry");
  EXPECT_EQ(index.append_with_fill(std::nullopt, 6, loc(1), nullptr).error().to_string(),
            st.error().to_string());
}

TEST_F(ContinuousIndexTest, AppendAtAnOccupiedSlotIsRefused) {
  Index index = make();
  write_latest(index, std::nullopt, 1000);
  write_latest(index, 1000, 1002);
  // The segment already holds 1000, the filler 1001 and 1002, so its count is 3. append_continuous
  // requires the entry's position, here 1001 - 1000 = 1, to equal that count.
  EXPECT_EQ(index.append_continuous(IndexEntry{1001, loc(1)}, nullptr).error().to_string(),
            "invalid data: continuous index append expected entry_index 1, got wrote_count 3");
}

TEST_F(ContinuousIndexTest, FillersGrowTheSegmentStepByStepToItsMaximum) {
  // An initial size of 256 gives (256 - 128) / 32 = 4 slots.
  Index index = make(16384, 256);  // 4 slots until the first growth
  write_latest(index, std::nullopt, 0);
  // 507 is the last slot of the run starting at 0, so padding 1..506 grows the file until it
  // reaches the full 16384 bytes.
  write_latest(index, 0, 507);  // grows step by step to the maximum
  EXPECT_EQ(std::filesystem::file_size(index_file(index_dir(), 0)), 16384u);
  EXPECT_EQ(layout(index, 0).size(), 508u);
}

TEST_F(ContinuousIndexTest, ReopenTakesTheBaseFromTheSmallestFileAndKeepsSlots) {
  {
    Index index = make();
    write_latest(index, std::nullopt, 1000);
    write_latest(index, 1000, 1500);
    write_latest(index, 1500, 2020);
    ASSERT_TRUE(index.write_out_of_order(1600, loc(16), nullptr).has_value());
  }
  // Removing the base segment's file makes 1508, the smallest remaining start (created by the
  // out-of-order write), the new base. Because 1508 is already a run start, the run boundaries
  // stay the same.
  std::filesystem::remove(index_file(index_dir(), 1000));
  Index index = reopen();
  EXPECT_EQ(index.base_timestamp(), 1508);
  EXPECT_EQ(*index.continuous_segment_start(1600), 1508);
  EXPECT_EQ((*index.lookup(1600))->location, loc(16));
  EXPECT_EQ((*index.lookup(2020))->location, loc(2020));
  // range_entries yields filler slots too, and it stops at 1600 because segment 1508 ends there.
  EXPECT_EQ(timestamps(*index.range_entries(1598, 1601)),
            (std::vector<std::int64_t>{1598, 1599, 1600}));
  // Segment 2016 held 5 slots. Appending 2030 pads 2021..2029, giving 15 slots.
  ASSERT_TRUE(index.append_with_fill(2020, 2030, loc(2030), nullptr).has_value());
  EXPECT_EQ(layout(index, 2016).size(), 15u);
}

// Filling a hole creates a segment below the greatest one, so a kill between
// creating its file and writing its header can leave a headerless file at any
// start, not only the last.
TEST_F(ContinuousIndexTest, ReopenLeavesOutAHoleSegmentWhoseHeaderWasNeverWritten) {
  {
    Index index = make();
    write_latest(index, std::nullopt, 1000);
    write_latest(index, 1000, 2020);
  }
  const auto hole = index_file(index_dir(), 1508);
  // A file of zero bytes at a hole start stands for a segment whose header was never written.
  write_bytes(hole, Bytes(kSize, 0));

  auto read_only = Index::open(index_dir(),
                               {.segments = {.segment_size = kSize,
                                             .initial_size = kSize,
                                             .compress_level = 0,
                                             .compress_type = CompressType::Zstd},
                                .continuous = true},
                               /*read_only=*/true);
  ASSERT_TRUE(read_only.has_value()) << read_only.error().to_string();
  EXPECT_EQ(keys(*read_only), (std::vector<std::int64_t>{1000, 2016}));
  EXPECT_TRUE(std::filesystem::exists(hole));  // a writer may be making it

  // A writable open deletes the headerless file rather than only skipping it.
  Index index = reopen();
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{1000, 2016}));
  EXPECT_FALSE(std::filesystem::exists(hole));
  auto absent = index.lookup(1600);
  ASSERT_TRUE(absent.has_value()) << absent.error().to_string();
  EXPECT_FALSE(absent->has_value());
  auto all = index.range_entries(1000, 2020);
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  // The walk covers all 508 slots of segment 1000 and the 5 slots of segment 2016, fillers
  // included, with nothing from the run that has no segment.
  EXPECT_EQ(all->size(), 508u + 5u);
  // The hole can be written again.
  auto replaced = index.write_out_of_order(1600, loc(16), nullptr);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  EXPECT_EQ((*index.lookup(1600))->location, loc(16));
}

TEST_F(ContinuousIndexTest, WalksUseSlotsAndStopAtTheRangeEnds) {
  // (1024 - 128) / 32 = 28 slots, so the runs start at 0, 28, 56 and 84.
  Index index = make(1024, 1024);  // 28 slots
  write_latest(index, std::nullopt, 0);
  write_latest(index, 0, 30);
  // 30 completes segment 0 with fillers and starts segment 28 with fillers 28 and 29. 100
  // completes segment 28 through 55, skips the run at 56, and starts segment 84 with fillers
  // 84..99.
  write_latest(index, 30, 100);  // segments 0, 28, 84
  std::vector<std::int64_t> forward;
  std::optional<IndexPosition> resume;
  std::int64_t from = 20;
  // Each hit carries its position. Passing that position back as resume, with from moved past the
  // hit, steps through every slot, fillers included, until the walk returns an empty result at the
  // range end. Between 20 and 90 only 30 is real.
  while (auto hit = *index.first_in_range(from, 90, resume)) {
    if (!hit->entry.is_sentinel()) forward.push_back(hit->entry.timestamp);
    resume = hit->at;
    from = hit->entry.timestamp + 1;
  }
  EXPECT_EQ(forward, (std::vector<std::int64_t>{30}));
  auto last = *index.last_in_range(0, 99, std::nullopt);
  EXPECT_EQ(last->entry.timestamp, 99);
  // The position is the segment start plus the slot index: 99 - 84 = 15.
  EXPECT_EQ(last->at, (IndexPosition{84, 15}));
  auto filler = *index.last_in_range(0, 29, std::nullopt);
  EXPECT_EQ(filler->entry, IndexEntry::sentinel_at(29));
  // Nothing exists at or after 101, so the walk returns an empty result rather than an error.
  EXPECT_FALSE(index.first_in_range(101, 200, std::nullopt)->has_value());
}

// ---- Each gap fill starts at the segment's next free slot ----

TEST_F(ContinuousIndexTest, RetriedWriteAfterAPartialFillSucceeds) {
  Index index = make();
  RecordingRangeObserver observer;
  write_latest(index, std::nullopt, 1000, &observer);
  write_latest(index, 1000, 1500, &observer);
  // The jump completes segment 1000, then fails creating segment 2016.
  observer.failures_left = 1;
  auto failed = index.append_with_fill(1500, 2020, loc(2020), &observer);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "invalid data: observer refused");
  EXPECT_EQ(layout(index, 1000).size(), 508u);
  // The dataset's latest is still 1500; the retry must not refill 1501.
  write_latest(index, 1500, 2020, &observer);
  EXPECT_EQ((*index.lookup(2020))->location, loc(2020));
  // The fill starts at segment 1000's count, which is already 508, so the retry only creates
  // segment 2016 with 4 fillers plus 2020.
  EXPECT_EQ(layout(index, 2016).size(), 5u);
}

TEST_F(ContinuousIndexTest, FirstWriteThatFailedAfterSettingTheBaseCanBeFollowedByAnother) {
  Index index = make();
  RecordingRangeObserver observer;
  observer.failures_left = 1;
  ASSERT_FALSE(index.append_with_fill(std::nullopt, 1000, loc(1000), &observer).has_value());
  EXPECT_EQ(index.base_timestamp(), 1000);  // the base stays set
  EXPECT_TRUE(index.segments().empty());
  // No latest yet; the next write is a different timestamp of the same run.
  write_latest(index, std::nullopt, 1005, &observer);
  // Segment 1000 starts empty, so filling begins at slot 0: five fillers, then 1005 at position 5.
  auto l = layout(index, 1000);
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(fillers(l), (std::vector<std::int64_t>{1000, 1001, 1002, 1003, 1004}));
}

TEST_F(ContinuousIndexTest, WriteAfterRetentionRemovedEverySegmentSucceeds) {
  Index index = make();
  write_latest(index, std::nullopt, 1000);
  write_latest(index, 1000, 1003);
  ASSERT_TRUE(index.close_all().has_value());
  // The only segment is reclaimed, but the base stays, so the run boundaries do not move.
  ASSERT_EQ(index.reclaim_expired(5000), 1u);
  ASSERT_TRUE(index.segments().empty());
  EXPECT_EQ(index.base_timestamp(), 1000);

  // Same run as the previous latest: the re-created segment is filled from
  // its start.
  write_latest(index, 1003, 1010);
  EXPECT_EQ((*index.lookup(1010))->location, loc(1010));
  // 1010 - 1000 + 1 = 11 slots, with 1000..1009 all fillers.
  EXPECT_EQ(layout(index, 1000).size(), 11u);
  EXPECT_TRUE((*index.lookup(1002))->is_sentinel());

  // Another run, after the previous latest's segment is gone again: no
  // file of fillers only is made for it.
  ASSERT_TRUE(index.close_all().has_value());
  ASSERT_EQ(index.reclaim_expired(5000), 1u);
  write_latest(index, 1010, 1600);
  // 1600 is 92 past 1508, so its segment holds 92 fillers plus the entry, 93 slots.
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{1508}));
  EXPECT_EQ(layout(index, 1508).size(), 93u);
}

TEST_F(ContinuousIndexTest, NewLatestAfterAHoleRecreatedItsSegmentShorter) {
  Index index = make();
  write_latest(index, std::nullopt, 1000);
  write_latest(index, 1000, 1100);
  ASSERT_TRUE(index.close_all().has_value());
  ASSERT_EQ(index.reclaim_expired(5000), 1u);
  // An older timestamp re-creates the segment up to itself only.
  ASSERT_TRUE(index.write_out_of_order(1050, loc(1050), nullptr).has_value());
  // 1050 - 1000 + 1 = 51 slots.
  EXPECT_EQ(layout(index, 1000).size(), 51u);
  // The next latest continues from slot 51 rather than from previous + 1 = 1101. So 1051..1199 are
  // padded, the segment reaches 201 slots, and the 1050 entry survives.
  write_latest(index, 1100, 1200);
  EXPECT_EQ(layout(index, 1000).size(), 201u);
  EXPECT_EQ((*index.lookup(1050))->location, loc(1050));
  // 1600 lies in the run starting at 1508, so segment 1000 is completed to all 508 slots.
  write_latest(index, 1200, 1600);
  EXPECT_EQ(layout(index, 1000).size(), 508u);
}

}  // namespace
}  // namespace kelvaran::testing
