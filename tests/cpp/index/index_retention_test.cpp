/*
 * Tests Index::reclaim_expired against segment files built on disk and then opened as a sparse
 * Index. A closed segment is removed when the timestamp of the last entry in its file is strictly
 * below the threshold, or when the file holds no entries. The tests check the returned count, the
 * keys left in segments(), which files remain and the retention log lines. Open segments are kept.
 * So are files that cannot be read or removed, and each such file is logged at every pass.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "index/index.h"
#include "support/immutable_file.h"
#include "support/index_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

class IndexRetentionTest : public ::testing::Test {
 protected:
  Path index_dir() const { return dir_.path() / "index"; }

  // One closed segment per list of timestamps, each starting at its first
  // timestamp (or at `empty_start` for an empty list).
  Index build(const std::vector<std::vector<std::int64_t>>& segments) {
    for (const auto& list : segments) {
      // Each empty list takes its own start from the counter (500, 501, …), so empty segments get
      // distinct file names and can be told apart in the assertions.
      std::int64_t start = list.empty() ? next_empty_start_++ : list.front();
      // Each segment is a local of the loop body, so its file is closed before Index::open maps
      // the directory. The entries come from the list, not from the start.
      auto seg = IndexSegment::create(index_dir(), start,
                                      {.segment_size = 1024,
                                       .initial_size = 1024,
                                       .compress_level = 0,
                                       .compress_type = CompressType::Zstd});
      EXPECT_TRUE(seg.has_value());
      for (auto ts : list) EXPECT_TRUE(seg->append(ts, loc(1)).has_value());
    }
    // The segments are opened as sparse (continuous = false), so entries are found by their stored
    // timestamps rather than by distance from the start.
    auto index = Index::open(index_dir(), {.segments = {.segment_size = 1024,
                                                        .initial_size = 1024,
                                                        .compress_level = 0,
                                                        .compress_type = CompressType::Zstd},
                                           .continuous = false});
    EXPECT_TRUE(index.has_value());
    return std::move(*index);
  }
  static std::vector<std::int64_t> keys(const Index& index) {
    std::vector<std::int64_t> out;
    // Collects the start timestamps of the segments the index still tracks, in the order
    // segments() yields them.
    for (const auto& [start, slot] : index.segments()) out.push_back(start);
    return out;
  }

  TempDir dir_;
  std::int64_t next_empty_start_ = 500;
};

TEST_F(IndexRetentionTest, DeletesSegmentsWhoseLastEntryIsStrictlyBelowTheThreshold) {
  // Segment 90 ends at 99, below 100. Segment 100 ends at 100, which is not strictly below.
  // Segment 500 is empty. So 90 and 500 go, and the count is 2.
  Index index = build({{90, 99}, {100}, {}});
  LogCapture logs;
  EXPECT_EQ(index.reclaim_expired(100), 2u);
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{100}));
  EXPECT_FALSE(std::filesystem::exists(index_file(index_dir(), 90)));
  EXPECT_FALSE(std::filesystem::exists(index_file(index_dir(), 500)));
  EXPECT_TRUE(std::filesystem::exists(index_file(index_dir(), 100)));
  EXPECT_TRUE(
      logs.contains("[retention] deleted index segment: " + index_file(index_dir(), 90).string()));
  EXPECT_TRUE(logs.contains("[retention] deleted empty index segment: " +
                            index_file(index_dir(), 500).string()));
  // Every retention record, whether a deletion or an empty-segment deletion, carries the index log
  // target.
  for (const auto& r : logs.records()) EXPECT_EQ(r.target, "kelvaran::index");
}

TEST_F(IndexRetentionTest, EmptySegmentGoesWhateverTheThresholdAndSentinelsCount) {
  Index index = build({{-1000}, {}});
  // No timestamp is below the minimum, so segment -1000 stays, while the empty segment 500 is
  // still removed, giving 1.
  EXPECT_EQ(index.reclaim_expired(std::numeric_limits<std::int64_t>::min()), 1u);
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{-1000}));
}

TEST_F(IndexRetentionTest, LastEntryCountsEvenWhenItIsASentinel) {
  Index index = build({{200, 300}});
  // Deleting entry 300 leaves a sentinel in the last slot that still carries timestamp 300.
  // close_all is needed because open segments are never candidates.
  ASSERT_TRUE(index.delete_entry(300).has_value());
  ASSERT_TRUE(index.close_all().has_value());
  // The sentinel's 300 is not strictly below 300, so nothing goes until the threshold is 301.
  EXPECT_EQ(index.reclaim_expired(300), 0u);
  EXPECT_EQ(index.reclaim_expired(301), 1u);
}

TEST_F(IndexRetentionTest, NegativeThresholdComparesSigned) {
  Index index = build({{-10, -6}, {-5}, {3}});
  // Signed comparison: -6 < -5 removes segment -10, while -5 and 3 stay.
  EXPECT_EQ(index.reclaim_expired(-5), 1u);
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{-5, 3}));
}

TEST_F(IndexRetentionTest, OpenSegmentsAreNeverCandidates) {
  Index index = build({{1, 2}, {10, 11}});
  // The lookup maps segment 1 as open, so only segment 10 can be reclaimed even though both end
  // below 1000.
  ASSERT_TRUE(index.lookup(1).has_value());  // opens segment 1
  EXPECT_EQ(index.reclaim_expired(1000), 1u);
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{1}));
}

TEST_F(IndexRetentionTest, LastEntryIsReadFromDiskNotFromWhatWasRemembered) {
  Index index = build({{1, 2}, {10, 11}});
  // The file of segment 10 now ends at 10: below a threshold of 11.
  patch_file<std::uint64_t>(index_file(index_dir(), 10), kStateAreaOffset, 160);
  // 160 is the 128-byte header plus one 32-byte entry, so segment 10 now ends at 10. Segment 1
  // ends at 2, and both are below 11.
  EXPECT_EQ(index.reclaim_expired(11), 2u);
}

TEST_F(IndexRetentionTest, AfterEverythingIsGoneTheNextSparseAppendStartsAtItsTimestamp) {
  Index index = build({{1, 2}, {10, 11}});
  // Both segments end below 100, so the index is left with no segments and no timestamp range.
  EXPECT_EQ(index.reclaim_expired(100), 2u);
  EXPECT_TRUE(index.segments().empty());
  EXPECT_EQ(index.timestamp_range(), std::nullopt);
  // With no segment left, the sparse append creates a new segment keyed by the appended timestamp,
  // 150.
  ASSERT_TRUE(index.append(150, loc(1), nullptr).has_value());
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{150}));
}

struct DamageCase {
  const char* name;
  std::size_t offset;
  std::uint64_t value;
  std::size_t width;
  const char* error;
};

class IndexRetentionDamaged : public IndexRetentionTest,
                              public ::testing::WithParamInterface<DamageCase> {};

// A file retention cannot read is kept, with the warning, at every pass.
TEST_P(IndexRetentionDamaged, FileIsKeptWithAWarning) {
  // Each case patches either the 2-byte field at its offset or the 8-byte field, chosen by width.
  const DamageCase& c = GetParam();
  Index index = build({{1, 2}});
  const Path path = index_file(index_dir(), 1);
  if (c.width == 8) {
    patch_file<std::uint64_t>(path, c.offset, c.value);
  } else {
    patch_file<std::uint16_t>(path, c.offset, static_cast<std::uint16_t>(c.value));
  }
  // Two passes show the file is neither deleted nor dropped from the index after the first
  // failure, and that the warning repeats.
  for (int pass = 0; pass < 2; ++pass) {
    LogCapture logs;
    EXPECT_EQ(index.reclaim_expired(1000), 0u);
    EXPECT_TRUE(logs.contains("[retention] failed to read " + path.string() + ": " + c.error +
                              " (keeping)"))
        << pass;
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(keys(index), (std::vector<std::int64_t>{1}));
}

// 64 lies inside the 128-byte header and 140 lies inside the first entry, so both are off the
// 32-byte grid. 128 + 32 * 100 is on the grid but claims far more entries than a 1024-byte file
// holds.
INSTANTIATE_TEST_SUITE_P(
    Table, IndexRetentionDamaged,
    ::testing::Values(
        DamageCase{"Version", 4, 7, 2,
                   "invalid data: unsupported index file version 7, expected 1"},
        DamageCase{"PositionInsideHeader", kStateAreaOffset, 64, 8,
                   "invalid data: index wrote_position 64 is not aligned to 32-byte entries"},
        DamageCase{"PositionInsideFirstEntry", kStateAreaOffset, 140, 8,
                   "invalid data: index wrote_position 140 is not aligned to 32-byte entries"},
        DamageCase{"PositionPastFile", kStateAreaOffset, 128 + 32 * 100, 8,
                   "invalid data: truncated last index entry"}),
    [](const auto& info) { return info.param.name; });

TEST_F(IndexRetentionTest, TinyFileAndExactlyEmptyPositionCountAsEmpty) {
  Index index = build({{1, 2}, {10, 11}});
  // An 8-byte file, shorter than a header, reads as empty rather than as an error.
  write_bytes(index_file(index_dir(), 1), Bytes(8, 0xAB));
  // A position of exactly 128 means no entries were written, so segment 10 also counts as empty.
  patch_file<std::uint64_t>(index_file(index_dir(), 10), kStateAreaOffset, 128);
  // Empty segments go whatever the threshold, so even the minimum removes both.
  EXPECT_EQ(index.reclaim_expired(std::numeric_limits<std::int64_t>::min()), 2u);
  EXPECT_TRUE(index.segments().empty());
}

TEST_F(IndexRetentionTest, FileMissingOnDiskCannotBeReadAndIsKept) {
  Index index = build({{1, 2}});
  // Removing the file under a tracked segment makes reading its last timestamp fail with an I/O
  // error, so it is kept.
  std::filesystem::remove(index_file(index_dir(), 1));
  LogCapture logs;
  EXPECT_EQ(index.reclaim_expired(100), 0u);
  EXPECT_TRUE(logs.contains("[retention] failed to read " + index_file(index_dir(), 1).string() +
                            ": I/O error: "));
}

TEST_F(IndexRetentionTest, SegmentWhoseFileCannotBeRemovedIsKeptAndNotCounted) {
  Index index = build({{1, 2}, {10, 11}});
  {
    // While the file is immutable its removal fails. Only segment 10 is counted, and segment 1
    // stays tracked with a failed-delete warning.
    ImmutableFile locked(index_file(index_dir(), 1));
    if (!locked.ok()) GTEST_SKIP() << "file system cannot mark files immutable";
    LogCapture logs;
    EXPECT_EQ(index.reclaim_expired(100), 1u);
    EXPECT_EQ(keys(index), (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(
        logs.contains("[retention] failed to delete " + index_file(index_dir(), 1).string()));
  }
  // Its entries stay reachable once the file can be written again.
  auto entry = index.lookup(2);
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  EXPECT_EQ((*entry)->timestamp, 2);
}

}  // namespace
}  // namespace kelvaran::testing
