/*
 * Exercises the sparse (non-continuous) Index over a temporary directory: appends that fill, grow
 * and roll over segment files, refusal of timestamps that do not increase, lookups, deletes that
 * leave sentinels, out-of-order repointing, single-entry and batched walks with resume positions,
 * reopening from the directory, and dirty notification. The fixture creates or reopens the index
 * in one directory with matching segment options, so a test can write, drop the index and reopen
 * it to check what persisted. The free helper walk drives the range search the way a cursor does,
 * and the run test measures the batched calls against it. The sizes used fit 32-byte entries after
 * 128 bytes: 16384 holds 508, 1024 holds 28 and 256 holds 4.
 */
#include "index/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/dirty_queue.h"
#include "support/index_support.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

using Range = RecordingRangeObserver::Range;

// Fixture owning a temporary directory; every index a test builds lives in its "index"
// subdirectory, so a later reopen sees the files an earlier index wrote.
class SparseIndexTest : public ::testing::Test {
 protected:
  Path index_dir() const { return dir_.path() / "index"; }

  // Creates a sparse index (continuous is false) whose segments start at initial bytes and may
  // grow up to size; compression level 0 keeps file sizes predictable for the size checks.
  Index make(std::uint64_t size = 16384, std::uint64_t initial = 16384) {
    auto index = Index::create(index_dir(), {.segments = {.segment_size = size,
                                                          .initial_size = initial,
                                                          .compress_level = 0,
                                                          .compress_type = CompressType::Zstd},
                                             .continuous = false});
    EXPECT_TRUE(index.has_value()) << index.error().to_string();
    return std::move(*index);
  }
  // Opens the same directory with the same options, so segments written by an earlier Index in the
  // test are found again.
  Index reopen(std::uint64_t size = 16384, std::uint64_t initial = 16384) {
    auto index = Index::open(index_dir(), {.segments = {.segment_size = size,
                                                        .initial_size = initial,
                                                        .compress_level = 0,
                                                        .compress_type = CompressType::Zstd},
                                           .continuous = false});
    EXPECT_TRUE(index.has_value()) << index.error().to_string();
    return std::move(*index);
  }
  // Appends each timestamp with location loc(ts * 10), which is why later checks expect loc(200)
  // for timestamp 20; the first failure stops the calling test.
  static void append_all(Index& index, std::initializer_list<std::int64_t> list,
                         IndexRangeObserver* observer = nullptr) {
    for (auto ts : list) {
      auto st = index.append(ts, loc(static_cast<std::uint64_t>(ts) * 10), observer);
      ASSERT_TRUE(st.has_value()) << ts << ": " << st.error().to_string();
    }
  }
  // Segment start timestamps in map iteration order, ascending in every expectation below.
  static std::vector<std::int64_t> keys(const Index& index) {
    std::vector<std::int64_t> out;
    for (const auto& [start, slot] : index.segments()) out.push_back(start);
    return out;
  }
  // Gives nullopt both when nothing is stored at ts and when the lookup fails, but a failure also
  // fails the test through the EXPECT.
  static std::optional<std::int64_t> found(Index& index, std::int64_t ts) {
    auto entry = index.lookup(ts);
    EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
    if (!entry || !*entry) return std::nullopt;
    return (*entry)->timestamp;
  }

  TempDir dir_;
};

TEST_F(SparseIndexTest, FullSegmentRollsOverAtTheNewTimestampAfterReportingTheRange) {
  Index index = make();
  RecordingRangeObserver observer;
  // With 16384-byte segments, 508 entries exactly fill the first one, so no rollover happens yet.
  for (std::int64_t ts = 1; ts <= 508; ++ts) {
    ASSERT_TRUE(index.append(ts, loc(ts), &observer).has_value());
  }
  // The observer has been called once, with no range, when the first segment was created.
  EXPECT_EQ(observer.calls, (std::vector<Range>{std::nullopt}));  // the first segment
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{1}));

  // Timestamp 509 has no room, so the full segment reports its range 1..508 and a new segment
  // keyed 509 is created.
  ASSERT_TRUE(index.append(509, loc(509), &observer).has_value());
  EXPECT_EQ(observer.calls.back(), (Range{{1, 508}}));
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{1, 509}));
  // Segment files are named by their start timestamp padded to 20 digits.
  EXPECT_TRUE(std::filesystem::exists(index_dir() / "00000000000000000509"));
  EXPECT_EQ(index.timestamp_range(), (std::optional<TimestampRange>{{1, 509}}));
  // The full segment was flushed before the new one was made.
  EXPECT_TRUE(std::get<IndexSegment>(index.segments().at(1)).is_clean());
}

TEST_F(SparseIndexTest, SegmentGrowsByDoublingUntilItsMaximumBeforeRollingOver) {
  // Timestamps 0..27 exactly fill the 1024-byte maximum after the file has doubled from 256
  // through 512.
  Index index = make(1024, 256);  // 4 entries at first, 28 at the maximum
  for (std::int64_t ts = 0; ts < 28; ++ts) ASSERT_TRUE(index.append(ts, loc(1), nullptr));
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(std::filesystem::file_size(index_file(index_dir(), 0)), 1024u);
  ASSERT_TRUE(index.append(28, loc(1), nullptr).has_value());
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{0, 28}));
  // The rolled-over segment starts again at the initial 256 bytes, not at the maximum.
  EXPECT_EQ(std::filesystem::file_size(index_file(index_dir(), 28)), 256u);
}

TEST_F(SparseIndexTest, AppendNotAfterTheLatestIsRefusedAndWritesNothing) {
  Index index = make();
  append_all(index, {10});
  // Both an equal timestamp and a smaller one are refused, with the same message apart from the
  // timestamp.
  for (std::int64_t ts : {10, 5}) {
    auto st = index.append(ts, loc(1), nullptr);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().to_string(),
              fmt::format("invalid data: non-continuous index append timestamp {} must be "
                          "greater than latest 10",
                          ts));
  }
  // The two refused appends left the segment with only its one entry.
  EXPECT_EQ(slot_count(index.segments().at(10)), 1u);
}

TEST_F(SparseIndexTest, LatestCheckHoldsAcrossCloseAndReopen) {
  {
    // 60 entries in 1024-byte segments give segments at 0, 28 and 56.
    Index index = make(1024, 1024);
    for (std::int64_t ts = 0; ts < 60; ++ts) ASSERT_TRUE(index.append(ts, loc(1), nullptr));
    ASSERT_TRUE(index.close_all().has_value());
    // Even with every segment closed, the index still knows its latest timestamp, 59.
    EXPECT_FALSE(index.append(59, loc(1), nullptr).has_value());
  }
  Index index = reopen(1024, 1024);
  // After reopening, the latest timestamp is recovered from the files, so 3 is refused and 60 is
  // accepted.
  EXPECT_EQ(index.append(3, loc(1), nullptr).error().to_string(),
            "invalid data: non-continuous index append timestamp 3 must be greater than "
            "latest 59");
  EXPECT_TRUE(index.append(60, loc(1), nullptr).has_value());
}

TEST_F(SparseIndexTest, SizeWithoutRoomForOneEntryIsRefusedWithoutLoopingOrCreatingFiles) {
  // Both sizes leave under 32 bytes after the header, so no entry can fit, and the append fails
  // before any segment is registered.
  for (std::uint64_t size : {150u, 159u}) {
    Index index = make(size, size);
    auto st = index.append(1, loc(1), nullptr);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().to_string(),
              fmt::format("invalid data: index segment size {} cannot hold an index entry", size));
    EXPECT_TRUE(index.segments().empty());
  }
  // At 128 bytes there is no room past the header at all, which has its own message.
  Index tiny = make(128, 128);
  EXPECT_EQ(tiny.append(1, loc(1), nullptr).error().to_string(),
            "invalid data: index segment size 128 is too small");
  // None of the three refused sizes left a file behind in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(index_dir()));
}

TEST_F(SparseIndexTest, LookupFindsEntriesSentinelsAndNothingOutsideTheSegments) {
  // Timestamps 10..98 in steps of 2 spread over segments at 10 and 66.
  Index index = make(1024, 256);
  for (std::int64_t ts = 10; ts < 100; ts += 2) ASSERT_TRUE(index.append(ts, loc(ts), nullptr));
  ASSERT_GT(keys(index).size(), 1u);
  EXPECT_EQ(found(index, 5), std::nullopt);  // below the first start
  // Timestamp 11 falls inside a segment's range but between two entries, so there is no match.
  EXPECT_EQ(found(index, 11), std::nullopt);
  EXPECT_EQ(found(index, 98), 98);
  // Timestamp 200 is past the last entry, 98.
  EXPECT_EQ(found(index, 200), std::nullopt);
  auto entry = *index.lookup(64);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->location, loc(64));

  // delete_entry returns the removed location; the slot stays in place as a sentinel at the same
  // timestamp.
  EXPECT_EQ(*index.delete_entry(64), loc(64));
  EXPECT_EQ(**index.lookup(64), IndexEntry::sentinel_at(64));
}

TEST_F(SparseIndexTest, DeleteMessages) {
  Index index = make();
  append_all(index, {10, 20});
  // Timestamps below the first entry and between entries both give the same not-found message.
  EXPECT_EQ(index.delete_entry(5).error().to_string(),
            "not found: no entry at timestamp 5 to delete");
  EXPECT_EQ(index.delete_entry(15).error().to_string(),
            "not found: no entry at timestamp 15 to delete");
  ASSERT_TRUE(index.delete_entry(20).has_value());
  // A slot that is already a sentinel cannot be deleted again; the message calls it filler.
  EXPECT_EQ(index.delete_entry(20).error().to_string(),
            "not found: no real data at timestamp 20 (filler)");
}

TEST_F(SparseIndexTest, OutOfOrderWriteRepointsAnExistingEntryOnly) {
  Index index = make();
  append_all(index, {10, 20, 30});
  // The entry at 20 is repointed in place and the old entry is returned, so callers can see what
  // was replaced.
  auto replaced = index.write_out_of_order(20, loc(999, 3), nullptr);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(*replaced, (IndexEntry{20, loc(200)}));
  EXPECT_EQ((*index.lookup(20))->location, loc(999, 3));
  // No slot is added: an out-of-order write only changes an existing timestamp.
  EXPECT_EQ(slot_count(index.segments().at(10)), 3u);

  // Gaps between entries and timestamps before the first entry are both refused, since there is no
  // slot to repoint.
  EXPECT_EQ(index.write_out_of_order(25, loc(1), nullptr).error().to_string(),
            "not found: no index entry at timestamp 25 (required for out-of-order write)");
  EXPECT_EQ(index.write_out_of_order(1, loc(1), nullptr).error().to_string(),
            "not found: no index entry at timestamp 1 (required for out-of-order write)");

  // A deleted entry gets a real one again.
  ASSERT_TRUE(index.delete_entry(30).has_value());
  // Writing over a deleted slot returns the sentinel it replaced and turns the slot back into real
  // data.
  EXPECT_EQ(*index.write_out_of_order(30, loc(5), nullptr), IndexEntry::sentinel_at(30));
  EXPECT_EQ((*index.lookup(30))->location, loc(5));
}

// Walks one entry at a time, feeding each result back as the resume point.
std::vector<std::int64_t> walk(Index& index, std::int64_t from, std::int64_t to, bool forward,
                               bool use_resume = true) {
  // Collects each hit's timestamp; with use_resume false the search starts from the timestamp
  // bounds alone on every step.
  std::vector<std::int64_t> out;
  std::optional<IndexPosition> resume;
  for (;;) {
    auto hit =
        forward ? index.first_in_range(from, to, resume) : index.last_in_range(from, to, resume);
    EXPECT_TRUE(hit.has_value()) << hit.error().to_string();
    // Stops at the first error, which also fails the test, or when nothing is left in the range.
    if (!hit || !*hit) return out;
    out.push_back((*hit)->entry.timestamp);
    if (use_resume) resume = (*hit)->at;
    // The cursor narrows the range past each entry it receives.
    if (forward) {
      from = (*hit)->entry.timestamp + 1;
    } else {
      to = (*hit)->entry.timestamp - 1;
    }
    // Guards against a search that never advances, which would otherwise loop forever.
    if (out.size() > 1000) return out;
  }
}

TEST_F(SparseIndexTest, WalksReturnOneEntryAtATimeInEitherDirection) {
  Index index = make();
  // One segment keyed 10 holding 10, 20, 30 and 40 in slots 0 to 3.
  append_all(index, {10, 20, 30, 40});
  auto first = *index.first_in_range(15, 35, std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->entry.timestamp, 20);
  // A position is the segment start plus the slot: 20 sits in slot 1 of segment 10.
  EXPECT_EQ(first->at, (IndexPosition{10, 1}));
  // Passing the previous hit as the resume point skips past it even though the range is unchanged:
  // 20 then gives 30, and 30 gives nothing.
  auto second = *index.first_in_range(15, 35, first->at);
  EXPECT_EQ(second->entry.timestamp, 30);
  EXPECT_FALSE(index.first_in_range(15, 35, second->at)->has_value());

  auto last = *index.last_in_range(15, 35, std::nullopt);
  EXPECT_EQ(last->entry.timestamp, 30);
  // Going backward, resuming at 30 gives 20, and resuming at 20 gives nothing within 15..35.
  auto before = *index.last_in_range(15, 35, last->at);
  EXPECT_EQ(before->entry.timestamp, 20);
  EXPECT_FALSE(index.last_in_range(15, 35, before->at)->has_value());

  // A range whose bounds are reversed is empty in both directions, as are ranges wholly above or
  // below the entries.
  EXPECT_FALSE(index.first_in_range(35, 15, std::nullopt)->has_value());
  EXPECT_FALSE(index.last_in_range(35, 15, std::nullopt)->has_value());
  EXPECT_FALSE(index.first_in_range(41, 100, std::nullopt)->has_value());
  EXPECT_FALSE(index.last_in_range(0, 9, std::nullopt)->has_value());
}

TEST_F(SparseIndexTest, WalksCrossSegmentsWithAndWithoutResumeHintsAndReturnSentinels) {
  Index index = make(1024, 256);
  std::vector<std::int64_t> all;
  // 80 timestamps from -40 to 118 in steps of 2, so 28-entry segments start at -40, 16 and 72.
  for (std::int64_t ts = -40; ts < 120; ts += 2) {
    ASSERT_TRUE(index.append(ts, loc(1), nullptr).has_value());
    all.push_back(ts);
  }
  // The deleted entry at 0 still appears in every walk as a sentinel, which is why all and inner
  // keep it.
  ASSERT_TRUE(index.delete_entry(0).has_value());
  ASSERT_GT(keys(index).size(), 2u);
  // The bounds -35 and 113 leave out three entries at each end: -40, -38 and -36 below, 114, 116
  // and 118 above.
  std::vector<std::int64_t> inner(all.begin() + 3, all.end() - 3);  // [-34, 112]
  std::vector<std::int64_t> reversed(inner.rbegin(), inner.rend());
  // Walks with and without resume hints must agree, both across segment boundaries and in reverse.
  for (bool resume : {true, false}) {
    EXPECT_EQ(walk(index, -35, 113, true, resume), inner);
    EXPECT_EQ(walk(index, -35, 113, false, resume), reversed);
  }
  EXPECT_EQ(walk(index, -100, 200, true), all);
}

TEST_F(SparseIndexTest, WalkResumingInARemovedSegmentContinuesWithItsNeighbour) {
  Index index = make(1024, 256);
  for (std::int64_t ts = 0; ts < 60; ++ts) ASSERT_TRUE(index.append(ts, loc(1), nullptr));
  // 60 entries, 28 per segment, give starts 0, 28 and 56.
  ASSERT_EQ(keys(index), (std::vector<std::int64_t>{0, 28, 56}));
  // A resume point in a segment start that is no longer in the map.
  auto next = *index.first_in_range(0, 100, IndexPosition{50, 3});
  EXPECT_EQ(next->entry.timestamp, 56);
  // No segment starts at 27 either; backward, the search falls to segment 0, whose last entry is
  // 27.
  auto prev = *index.last_in_range(0, 100, IndexPosition{27, 3});
  EXPECT_EQ(prev->entry.timestamp, 27);
}

// A run is what the single-entry walk gives from the same place, resumed at
// each hit, for as long as each hit is its segment's neighbour of the one
// before: it ends at a segment's end, the range's end, a malformed entry
// (which the walk then meets as its error) and at `max`.
TEST_F(SparseIndexTest, RunsAreTheSingleEntryWalkWhileItStaysInOneSegment) {
  // Timestamps below 0, so that the zero room past the last entry would
  // read as one more in order.
  Index index = make(1024, 256);
  // 60 timestamps from -180 to -3 in steps of 3; 28 per segment gives starts -180, -96 (-180 + 28
  // × 3) and -12.
  for (std::int64_t ts = -180; ts < 0; ts += 3) ASSERT_TRUE(index.append(ts, loc(1), nullptr));
  // The sentinel at -150 checks that runs carry sentinels like real entries.
  ASSERT_TRUE(index.delete_entry(-150).has_value());
  ASSERT_EQ(keys(index), (std::vector<std::int64_t>{-180, -96, -12}));
  // Entry 20 of the first segment (timestamp -120) reads as malformed.
  ASSERT_TRUE(IndexTestPeer::open_segment(index, -180).flush().has_value());
  IndexTestPeer::drop_view(index, -180);
  // The offset is the last byte of entry 20: 128 + 20 × 32 + 31.
  patch_file<std::uint8_t>(index_file(index_dir(), -180), 128 + 20 * 32 + 31, 1);

  struct Case {
    std::int64_t from;
    std::int64_t to;
  };
  // The cases cover the whole data, bounds past both ends, a range ending in the first segment,
  // one starting at the malformed entry's neighbour, a one-entry range and a reversed range.
  for (const Case c : {Case{-180, -1}, Case{-185, 20}, Case{-176, -130}, Case{-119, -8},
                       Case{-95, -94}, Case{-80, -81}}) {
    for (const bool forward : {true, false}) {
      // No resume point, and each hit as one, the range then lying past it
      // as the cursor narrows it.
      std::vector<std::optional<IndexHit>> resumes{std::nullopt};
      for (std::int64_t ts = -180; ts < 0; ts += 3) {
        // Each stored timestamp's own hit becomes a candidate resume point; the malformed one
        // fails its lookup and is left out.
        const auto hit = index.first_in_range(ts, ts, std::nullopt);
        if (hit && *hit) resumes.push_back(**hit);
      }
      for (const std::optional<IndexHit>& passed : resumes) {
        for (const std::size_t max : {1u, 2u, 7u, 300u}) {
          SCOPED_TRACE(::testing::Message()
                       << c.from << ".." << c.to << (forward ? " forward" : " backward") << " max "
                       << max << " past "
                       << (passed ? std::to_string(passed->entry.timestamp) : "none"));
          // With a resume point, the range is narrowed past it just as walk does, so the run
          // starts where a cursor would.
          std::optional<IndexPosition> resume;
          std::int64_t from = c.from;
          std::int64_t to = c.to;
          if (passed) {
            resume = passed->at;
            if (forward) {
              from = std::max(from, passed->entry.timestamp + 1);
            } else {
              to = std::min(to, passed->entry.timestamp - 1);
            }
          }
          std::vector<IndexHit> expected;
          Status expected_status;
          std::optional<IndexPosition> at = resume;
          std::int64_t f = from;
          std::int64_t t = to;
          // Builds the expected run by repeating the single-entry search until max hits, a miss or
          // an error.
          while (expected.size() < max) {
            auto hit = forward ? index.first_in_range(f, t, at) : index.last_in_range(f, t, at);
            if (!hit) {
              // An error counts only when it comes first; after some hits the run just ends there
              // and the walk meets the error on its next call.
              if (expected.empty()) expected_status = fail(hit.error());
              break;
            }
            if (!*hit) break;
            if (!expected.empty()) {
              const IndexPosition& prev = expected.back().at;
              // The next hit must be the adjacent slot in the same segment; going backward from
              // slot 0 the unsigned subtraction wraps, so no hit can match and the run ends.
              const std::uint64_t next = forward ? prev.position + 1 : prev.position - 1;
              if ((*hit)->at.segment_start != prev.segment_start || (*hit)->at.position != next) {
                break;
              }
            }
            expected.push_back(**hit);
            at = (*hit)->at;
            (forward ? f : t) = (*hit)->entry.timestamp + (forward ? 1 : -1);
          }
          // A run appends to what the vector holds.
          std::vector<IndexHit> run{IndexHit{{-1, 7}, IndexEntry::sentinel_at(-9)}};
          const Status status = forward ? index.first_run_in_range(from, to, resume, max, run)
                                        : index.last_run_in_range(from, to, resume, max, run);
          // Both calls must agree on success or failure, and on the message when they fail.
          ASSERT_EQ(status.has_value(), expected_status.has_value());
          if (!status) {
            EXPECT_EQ(status.error().to_string(), expected_status.error().to_string());
          }
          // The marker stays first, followed by exactly the hits the single-entry walk gave.
          expected.insert(expected.begin(), IndexHit{{-1, 7}, IndexEntry::sentinel_at(-9)});
          EXPECT_EQ(run, expected);
        }
      }
    }
  }
}

TEST_F(SparseIndexTest, RangeEntriesCollectAcrossSegmentsAscendingWithSentinels) {
  Index index = make(1024, 256);
  for (std::int64_t ts = 0; ts < 80; ++ts) ASSERT_TRUE(index.append(ts, loc(1), nullptr));
  ASSERT_TRUE(index.delete_entry(30).has_value());
  // 25..60 inclusive is 36 timestamps, and the deleted 30 lands at index 5 as a sentinel.
  auto entries = *index.range_entries(25, 60);
  ASSERT_EQ(entries.size(), 36u);
  EXPECT_EQ(entries.front().timestamp, 25);
  EXPECT_EQ(entries.back().timestamp, 60);
  EXPECT_TRUE(entries[5].is_sentinel());
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](auto& a, auto& b) { return a.timestamp < b.timestamp; }));
  // Reversed bounds give an empty list, not an error.
  EXPECT_TRUE(index.range_entries(60, 25)->empty());
}

TEST_F(SparseIndexTest, CloseAllKeepsTheRangeAndReopensSegmentsOnDemand) {
  Index index = make(1024, 256);
  // 60 entries from 5 to 64 make segments at 5, 33 and 61.
  for (std::int64_t ts = 5; ts < 65; ++ts) ASSERT_TRUE(index.append(ts, loc(1), nullptr));
  const auto range = index.timestamp_range();
  EXPECT_EQ(range, (std::optional<TimestampRange>{{5, 64}}));
  ASSERT_TRUE(index.close_all().has_value());
  EXPECT_EQ(index.open_segment_count(), 0u);
  // The timestamp range survives closing every segment.
  EXPECT_EQ(index.timestamp_range(), range);
  EXPECT_EQ(found(index, 40), 40);
  // A lookup reopens just the segment containing the timestamp.
  EXPECT_EQ(index.open_segment_count(), 1u);  // only the segment holding 40
}

TEST_F(SparseIndexTest, OpenBuildsClosedSegmentsFromTheDirectoryIgnoringStrayNames) {
  {
    Index index = make();
    append_all(index, {-20, -19});
  }
  {
    // Creating in the existing directory keeps its files; a second segment at 7 is then written
    // directly, beside the one at -20.
    Index index = make();  // a second writer's segment further on
    auto seg = IndexSegment::create(index_dir(), 7,
                                    {.segment_size = 16384,
                                     .initial_size = 16384,
                                     .compress_level = 0,
                                     .compress_type = CompressType::Zstd});
    ASSERT_TRUE(seg.has_value());
    ASSERT_TRUE(seg->append(7, loc(70)).has_value());
  }
  // Files whose names do not parse as a whole integer must be skipped when the directory is
  // scanned.
  for (const char* stray : {"-", "abc", "12x", "+"}) {
    write_bytes(index_dir() / stray, Bytes(200, 0));
  }
  // A directory named like a segment start must also be skipped.
  std::filesystem::create_directory(index_dir() / "99");
  // Not a file either: opening a device or a pipe to read its header could
  // fail, or wait for a writer forever.
  std::filesystem::create_symlink("/dev/null", index_dir() / "-50");

  Index index = reopen();
  // Only the two real segment files are registered, and none is opened by the scan.
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{-20, 7}));
  EXPECT_EQ(index.open_segment_count(), 0u);
  EXPECT_EQ(index.timestamp_range(), (std::optional<TimestampRange>{{-20, 7}}));
  // A sparse index reports no base timestamp.
  EXPECT_EQ(index.base_timestamp(), std::nullopt);  // sparse
  EXPECT_EQ((*index.lookup(7))->location, loc(70));
  EXPECT_EQ(found(index, -19), -19);
}

TEST_F(SparseIndexTest, OpenOfAMissingDirectoryIsEmptyAndOtherStatFailuresAreIoErrors) {
  auto missing =
      Index::open(dir_.path() / "nope", {.segments = {.segment_size = 16384,
                                                      .initial_size = 16384,
                                                      .compress_level = 0,
                                                      .compress_type = CompressType::Zstd},
                                         .continuous = false});
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->segments().empty());
  // Opening a missing directory gives an empty index without creating the directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "nope"));

  const Path loop = dir_.path() / "loop";
  // A symlink pointing at itself makes the status check fail with an error other than not-found.
  std::filesystem::create_symlink(loop, loop);
  auto looped = Index::open(loop, {.segments = {.segment_size = 16384,
                                                .initial_size = 16384,
                                                .compress_level = 0,
                                                .compress_type = CompressType::Zstd},
                                   .continuous = false});
  ASSERT_FALSE(looped.has_value());
  // Unlike a missing path, that failure is reported as an Io error.
  EXPECT_EQ(looped.error().kind(), ErrorKind::Io);
}

TEST_F(SparseIndexTest, UndecodableFileIsKeptEmptyAndFailsOnlyWhenOpened) {
  {
    Index index = make();
    append_all(index, {1, 2});
  }
  // Overwrites the version field; the scan at open does not decode it, so the file is still
  // registered.
  patch_file<std::uint16_t>(index_file(index_dir(), 1), 4, 2);  // version 2
  Index index = reopen();
  // The undecodable segment is listed with no entries and adds nothing to the timestamp range.
  EXPECT_EQ(slot_count(index.segments().at(1)), 0u);
  EXPECT_EQ(index.timestamp_range(), std::nullopt);
  // The lookup is the first call to open that segment, and the decode error appears there.
  auto lookup = index.lookup(1);
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().to_string(),
            "invalid data: unsupported index file version 2, expected 1");
}

// An empty segment above the next timestamp (a crash after creating a file,
// or a failed first append) must not take entries below its start.
TEST_F(SparseIndexTest, EmptySegmentAboveTheTimestampDoesNotSwallowIt) {
  {
    Index index = make();
    append_all(index, {10, 20});
    // A segment at 100 with no entries, left behind when the index is dropped.
    auto empty = IndexSegment::create(index_dir(), 100,
                                      {.segment_size = 16384,
                                       .initial_size = 16384,
                                       .compress_level = 0,
                                       .compress_type = CompressType::Zstd});
    ASSERT_TRUE(empty.has_value());
  }
  Index index = reopen();
  // 50 and 60 are below the empty segment's start, so they must go into segment 10, not 100.
  append_all(index, {50, 60});
  EXPECT_EQ(found(index, 50), 50);
  EXPECT_EQ(found(index, 60), 60);
  // Walks in both directions pass over the empty segment without error.
  EXPECT_EQ(walk(index, 0, 1000, true), (std::vector<std::int64_t>{10, 20, 50, 60}));
  EXPECT_EQ(walk(index, 0, 1000, false), (std::vector<std::int64_t>{60, 50, 20, 10}));
  // Segment 100 is still empty after those appends.
  EXPECT_EQ(slot_count(index.segments().at(100)), 0u);

  // A timestamp at or above the empty segment's start goes into it.
  append_all(index, {150});
  // 150 is at or above 100, so it goes into the empty segment as its first entry.
  EXPECT_EQ(slot_count(index.segments().at(100)), 1u);
  EXPECT_EQ(found(index, 150), 150);
  EXPECT_EQ(timestamps(*index.range_entries(0, 1000)),
            (std::vector<std::int64_t>{10, 20, 50, 60, 150}));
}

TEST_F(SparseIndexTest, SegmentWithoutViewIsMappedAgainBeforeSearching) {
  Index index = make();
  append_all(index, {10, 20, 30});
  // Drops the segment's memory mapping; each following operation must map it again before it reads
  // or writes.
  IndexTestPeer::drop_view(index, 10);
  EXPECT_EQ(found(index, 20), 20);

  IndexTestPeer::drop_view(index, 10);
  // The out-of-order write still returns the original entry, loc(200), after remapping.
  EXPECT_EQ(*index.write_out_of_order(20, loc(7), nullptr), (IndexEntry{20, loc(200)}));
  IndexTestPeer::drop_view(index, 10);
  EXPECT_EQ(*index.delete_entry(30), loc(300));
  IndexTestPeer::drop_view(index, 10);
  EXPECT_TRUE(index.append(40, loc(400), nullptr).has_value());
  // All four operations reached the same segment data after each view drop.
  EXPECT_EQ(timestamps(*index.range_entries(0, 100)), (std::vector<std::int64_t>{10, 20, 30, 40}));
}

TEST_F(SparseIndexTest, NotifierReachesOpenAndLaterOpenedSegmentsAndFlushesRearmIt) {
  auto queue = std::make_shared<DirtyQueue>();
  const DataSetKey key{"n", "t"};
  Index index = make(1024, 256);
  append_all(index, {1});
  // Setting a notifier on an index with an unflushed segment queues that segment at once.
  index.set_dirty_notifier(make_dirty_notifier(key, queue));
  EXPECT_EQ(queue->take_dataset(key).size(), 1u);  // the unflushed segment announces itself

  // Timestamps 1..28 fill segment 1 and 29 starts a new one; segment 1 is flushed at rollover but
  // gets no new writes, so only 29 is queued.
  for (std::int64_t ts = 2; ts < 40; ++ts) ASSERT_TRUE(index.append(ts, loc(1), nullptr));
  std::vector<std::int64_t> announced;
  for (const auto& item : queue->take_dataset(key)) {
    announced.push_back(std::get<DirtyIndexSegment>(item).start_timestamp);
  }
  EXPECT_EQ(announced, (std::vector<std::int64_t>{29}));  // segment 1 was announced already

  // Flushing marks the segment clean, so its next write queues it again.
  ASSERT_TRUE(index.flush_segment(29).has_value());
  EXPECT_TRUE(std::get<IndexSegment>(index.segments().at(29)).is_clean());
  // Flushing a start that has no segment is not an error.
  ASSERT_TRUE(index.flush_segment(12345).has_value());  // absent: skipped
  ASSERT_TRUE(index.append(40, loc(1), nullptr).has_value());
  EXPECT_EQ(queue->take_dataset(key).size(), 1u);

  ASSERT_TRUE(index.close_all().has_value());
  // close_all closed segment 1; the out-of-order write reopens it, and the reopened segment
  // carries the notifier.
  ASSERT_TRUE(index.write_out_of_order(3, loc(9), nullptr).has_value());
  EXPECT_EQ(queue->take_dataset(key).size(), 1u);  // reopened segment got the notifier

  // With the notifier removed and everything flushed, new writes queue nothing for any dataset.
  index.set_dirty_notifier(std::nullopt);
  ASSERT_TRUE(index.flush_all().has_value());
  ASSERT_TRUE(index.write_out_of_order(4, loc(9), nullptr).has_value());
  EXPECT_TRUE(queue->take_all().empty());
}

}  // namespace
}  // namespace kelvaran::testing
