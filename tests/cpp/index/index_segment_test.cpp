/*
 * Tests IndexSegment, a file of a 128-byte header followed by 32-byte entries whose write position
 * is stored in the header. create writes the header and trims the file to whole entries. open
 * checks magic, version, start, header length, write position and every entry. append,
 * overwrite_entry and read_entry work within count. grow doubles the file up to the maximum.
 * Changes are announced to a dirty notifier once per flush cycle. read_last_timestamp serves
 * retention without mapping the file. Letting go of a segment frees the disk space past its
 * entries.
 */
#include "index/segment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "dataset/dirty_queue.h"
#include "support/index_support.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace kelvaran::testing {
namespace {

// Default maximum file size of 1 MiB, used unless a test passes its own.
constexpr std::uint64_t kMax = 1 << 20;

class IndexSegmentTest : public ::testing::Test {
 protected:
  Path index_dir() const { return dir_.path() / "index"; }

  // Creates a segment under index_dir with Deflate level 3 and fails the current test if creation
  // fails.
  IndexSegment make(std::int64_t start, std::uint64_t initial = 16384, std::uint64_t max = kMax) {
    auto s = IndexSegment::create(index_dir(), start,
                                  {.segment_size = max,
                                   .initial_size = initial,
                                   .compress_level = 3,
                                   .compress_type = CompressType::Deflate});
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return std::move(*s);
  }

  // A flushed, closed file with the given timestamps (every entry real).
  Path file_with(std::int64_t start, const std::vector<std::int64_t>& timestamps,
                 std::uint64_t initial = 16384) {
    IndexSegment s = make(start, initial);
    for (auto ts : timestamps) EXPECT_TRUE(s.append(ts, {100, 1}).has_value());
    EXPECT_TRUE(s.flush().has_value());
    return s.path();
  }

  // Opens with only the maximum size given. The empty string returned on an unexpected success
  // makes the caller's comparison fail visibly.
  std::string open_error(const Path& path, std::int64_t start) {
    auto s = IndexSegment::open(path, start, {.segment_size = kMax});
    EXPECT_FALSE(s.has_value());
    return s ? std::string() : s.error().to_string();
  }

  TempDir dir_;
};

TEST_F(IndexSegmentTest, NewFileHasTheExactHeaderAndAnEmptyEntryArea) {
  // A fixed wall clock makes the creation-time bytes of the header predictable. ScopedClock keeps
  // it installed for the rest of the test.
  ManualClock clock;
  clock.set_wall(std::chrono::milliseconds(1'700'000'000'123));
  ScopedClock installed(clock);
  // 16404 bytes fit 508 whole entries after the 128-byte header (128 + 508 * 32 = 16384), so the
  // 20 extra bytes are dropped.
  IndexSegment s = make(7, 16384 + 20, 1 << 24);
  // The start is zero-padded to 20 characters.
  EXPECT_EQ(s.path().filename(), "00000000000000000007");
  EXPECT_EQ(s.file_size(), 16384u);  // rounded down to whole entries
  EXPECT_EQ(s.capacity(), 508u);
  EXPECT_EQ(s.count(), 0u);
  EXPECT_TRUE(s.is_clean());

  // Everything past the header must be zero, as a new entry area should be.
  Bytes expected(16384, 0);
  const std::uint8_t head[] = {
      'K', 'V', 'A', 'R',  1,    0,    1,    41,   0,           // prefix
      1,   8,   0,   0x7B, 0x68, 0xE5, 0xCF, 0x8B, 0x01, 0, 0,  // creation time
      2,   8,   0,   7,    0,    0,    0,    0,    0,    0, 0,  // start
      3,   8,   0,   0,    0,    0,    1,    0,    0,    0, 0,  // max size 1 << 24
      4,   1,   0,   3,                                         // level
      5,   1,   0,   1,                                         // type
      8,   0,                                                   // state_length
      128, 0,   0,   0,    0,    0,    0,    0,                 // wrote_position
  };
  // Ties the table's length to the used header length, so a field added to the header breaks this
  // test instead of going unchecked.
  static_assert(sizeof(head) == kIndexHeaderUsedLen);
  std::copy(std::begin(head), std::end(head), expected.begin());
  EXPECT_EQ(read_bytes(s.path()), expected);
}

TEST_F(IndexSegmentTest, AppendedEntriesAre32BytesWithZeroReservedAndAMovedWritePosition) {
  IndexSegment s = make(10);
  // Multi-byte location fields are stored little-endian, as the byte table below shows.
  ASSERT_TRUE(s.append(10, {0x0102030405060708, 0x090A}).has_value());
  ASSERT_TRUE(s.append(11, RecordLocation::sentinel()).has_value());
  ASSERT_TRUE(s.append(-3, {5, 6}).has_value());  // the segment does not order entries
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_EQ(s.count(), 3u);

  Bytes b = read_bytes(s.path());
  // 224 = 128 + 3 * 32, the end of the third entry.
  EXPECT_EQ(load_u64(b.data() + kStateAreaOffset), 224u);
  const std::uint8_t first[32] = {10, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x0A, 0x09};
  EXPECT_TRUE(std::equal(first, first + 32, b.begin() + 128));
  // The second entry starts at 128 + 32. A sentinel fills bytes 8–17 with 0xFF and keeps the
  // reserved bytes 18–31 zero.
  const std::uint8_t* sentinel = b.data() + 160;
  EXPECT_EQ(load_i64(sentinel), 11);
  EXPECT_TRUE(std::all_of(sentinel + 8, sentinel + 18, [](auto c) { return c == 0xFF; }));
  EXPECT_TRUE(std::all_of(sentinel + 18, sentinel + 32, [](auto c) { return c == 0; }));
  EXPECT_EQ(load_i64(b.data() + 192), -3);
  // The write position marks the end of the written entries, and nothing is stored past it.
  EXPECT_TRUE(std::all_of(b.begin() + 224, b.end(), [](auto c) { return c == 0; }));
}

TEST_F(IndexSegmentTest, NegativeStartKeepsItsMinusSignFirstInTheName) {
  IndexSegment s = make(-5);
  // The minus sign takes one of the 20 characters, leaving 19 digits.
  EXPECT_EQ(s.path().filename(), "-0000000000000000005");
  EXPECT_EQ(s.path().filename().string().size(), 20u);
}

TEST_F(IndexSegmentTest, FullSegmentReportsSegmentFullAndWritesNothing) {
  IndexSegment s = make(0);
  // 508 appends fill the 16384-byte file exactly, so the 509th has no slot.
  for (int i = 0; i < 508; ++i) ASSERT_TRUE(s.append(i, {1, 0}).has_value());
  auto full = s.append(508, {1, 0});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().to_string(), "segment full (expansion needed)");
  // A refused append leaves the count unchanged.
  EXPECT_EQ(s.count(), 508u);

  // (150 - 128) / 32 = 0 whole entries, so the file is just the header and no append fits.
  IndexSegment tiny = make(1, 150, 150);
  EXPECT_EQ(tiny.file_size(), 128u);
  EXPECT_EQ(tiny.capacity(), 0u);
  EXPECT_EQ(tiny.append(1, {1, 0}).error().kind(), ErrorKind::SegmentFull);
}

TEST_F(IndexSegmentTest, CreateRefusesBadSettings) {
  auto small = IndexSegment::create(index_dir(), 0,
                                    {.segment_size = kMax,
                                     .initial_size = 100,
                                     .compress_level = 0,
                                     .compress_type = CompressType::Zstd});
  ASSERT_FALSE(small.has_value());
  // 100 bytes cannot hold the 128-byte header.
  EXPECT_EQ(small.error().to_string(),
            "invalid data: initial index segment size 100 is smaller than header 128");
  auto type = IndexSegment::create(index_dir(), 0,
                                   {.segment_size = kMax,
                                    .initial_size = 16384,
                                    .compress_level = 0,
                                    .compress_type = static_cast<CompressType>(2)});
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().to_string(), "invalid data: unknown compress_type 2");
  // Neither refused call leaves a file under the start-0 name.
  EXPECT_FALSE(std::filesystem::exists(index_dir() / "00000000000000000000"));
}

TEST_F(IndexSegmentTest, OpenReadsBackWhatWasWritten) {
  Path path = file_with(-5, {-5, 0, 9});
  // Only the maximum size is passed, so the count and capacity come from the file itself.
  auto s = IndexSegment::open(path, -5, {.segment_size = kMax});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->count(), 3u);
  EXPECT_EQ(s->capacity(), 508u);
  EXPECT_EQ(s->read_entry(2)->timestamp, 9);
  EXPECT_EQ(s->read_entry(2)->location, (RecordLocation{100, 1}));
  EXPECT_TRUE(s->is_clean());
}

struct OpenCase {
  const char* name;
  // Offset within the valid file where the case writes its value.
  std::size_t offset;  // where to patch the valid file; SIZE_MAX truncates instead
  std::uint64_t value;
  // Byte width of the patch: 1, 2 or 8. Ignored when truncating.
  std::size_t width;
  const char* message;  // "{path}" stands for the file's path
};

class IndexSegmentOpenChecks : public IndexSegmentTest,
                               public ::testing::WithParamInterface<OpenCase> {};

TEST_P(IndexSegmentOpenChecks, RefusesTheDamagedFile) {
  const OpenCase& c = GetParam();
  // (256 - 128) / 32 = 4 slots, three of them written.
  Path path = file_with(5, {5, 6, 7}, 256);  // capacity 4
  // Truncation cuts the file to `value` bytes instead of patching it.
  if (c.offset == SIZE_MAX) {
    Bytes b = read_bytes(path);
    b.resize(c.value);
    write_bytes(path, b);
  } else if (c.width == 1) {
    patch_file<std::uint8_t>(path, c.offset, static_cast<std::uint8_t>(c.value));
  } else if (c.width == 2) {
    patch_file<std::uint16_t>(path, c.offset, static_cast<std::uint16_t>(c.value));
  } else {
    patch_file<std::uint64_t>(path, c.offset, c.value);
  }
  std::string expected = c.message;
  // Only the first placeholder is replaced.
  if (auto at = expected.find("{path}"); at != std::string::npos) {
    expected.replace(at, 6, path.string());
  }
  EXPECT_EQ(open_error(path, 5), expected);
}

// 128 + 32 * 6 claims 6 entries in a file that holds 4, so the first missing one is entry 4 at
// byte 256. The huge position is reported the same way. 128 + 32 + 20 is byte 20 of entry 1,
// inside its reserved bytes 18–31.
INSTANTIATE_TEST_SUITE_P(
    Table, IndexSegmentOpenChecks,
    ::testing::Values(
        OpenCase{"WrotePositionOffGrid", 52, 130, 8,
                 "invalid data: index wrote_position 130 is not aligned to 32-byte entries"},
        OpenCase{"WrotePositionInsideHeader", 52, 96, 8,
                 "invalid data: index wrote_position 96 is not aligned to 32-byte entries"},
        OpenCase{"WrotePositionPastFile", 52, 128 + 32 * 6, 8,
                 "invalid data: index entry 4 at 256 is beyond file bounds"},
        OpenCase{"HugeWrotePosition", 52, 0xFFFFFFFFFFFFFFE0, 8,
                 "invalid data: index entry 4 at 256 is beyond file bounds"},
        OpenCase{"HeaderStartDiffers", 23, 6, 1,
                 "invalid data: index segment header start 6 does not match file name start 5"},
        OpenCase{"ReservedByteSet", 128 + 32 + 20, 1, 1,
                 "invalid data: index segment {path} entry 1 malformed: invalid data: index "
                 "entry reserved bytes must be zero"},
        OpenCase{"Version2", 4, 2, 2, "invalid data: unsupported index file version 2, expected 1"},
        OpenCase{"WrongMagic", 0, 'X', 1, "invalid file magic: expected b\"KVAR\""},
        OpenCase{"StateTooLongForReservedArea", 50, 100, 2,
                 "invalid data: index header content length 152 exceeds reserved entry start 128"},
        OpenCase{"TruncatedHeaderArea", SIZE_MAX, 100, 0,
                 "invalid data: truncated index header reserved area: need 128 bytes, got 100"}),
    [](const auto& info) { return info.param.name; });

TEST_F(IndexSegmentTest, OverwriteAndReadRefusePositionsAtOrPastCount) {
  IndexSegment s = make(1);
  for (int ts : {1, 2, 3}) ASSERT_TRUE(s.append(ts, {7, 0}).has_value());
  ASSERT_TRUE(s.flush().has_value());
  // Snapshot used to prove the refused overwrite wrote nothing.
  const Bytes before = read_bytes(s.path());
  auto over = s.overwrite_entry(3, 4, {8, 0});
  ASSERT_FALSE(over.has_value());
  // The valid range is [0, count), not [0, capacity), so slot 3 is refused even though the file
  // has room for it.
  EXPECT_EQ(over.error().to_string(), "invalid data: entry index 3 out of range [0, 3)");
  EXPECT_EQ(s.read_entry(3).error().to_string(), "invalid data: entry index 3 out of range [0, 3)");
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_EQ(read_bytes(s.path()), before);

  ASSERT_TRUE(s.overwrite_entry(1, 2, RecordLocation::sentinel()).has_value());
  // Overwriting with a sentinel keeps the slot's timestamp and the count.
  EXPECT_EQ(*s.read_entry(1), IndexEntry::sentinel_at(2));
  EXPECT_EQ(s.count(), 3u);
}

TEST_F(IndexSegmentTest, ClosedViewRefusesWritesWithTheClosedMessage) {
  IndexSegment s = make(1);
  ASSERT_TRUE(s.append(1, {7, 0}).has_value());
  // release drops the mapping. Writes then fail and the sparse lookup reports absent.
  s.release();
  EXPECT_EQ(s.append(2, {7, 0}).error().to_string(), "mmap error: index segment closed");
  EXPECT_EQ(s.overwrite_entry(0, 1, {7, 0}).error().to_string(),
            "mmap error: index segment closed");
  EXPECT_FALSE(s.find_sparse(1).has_value());
  // Reading re-maps first.
  EXPECT_EQ(s.read_entry(0)->timestamp, 1);
  // read_entry maps the file again before reading, so the segment is mapped afterwards.
  EXPECT_TRUE(s.is_mapped());
}

TEST_F(IndexSegmentTest, MalformedEntryReadsAsAbsentInLookupsAndRanges) {
  // Open refuses such a file, so damage a live segment's file while it is
  // unmapped and map it again.
  IndexSegment live = make(40);
  for (int ts : {40, 50, 60}) ASSERT_TRUE(live.append(ts, {1, 0}).has_value());
  ASSERT_TRUE(live.flush().has_value());
  live.release();
  // Byte 128 + 32 + 31 is the last reserved byte of entry 1, the entry for 50.
  patch_file<std::uint8_t>(live.path(), 128 + 32 + 31, 1);
  // reopen maps the damaged file without refusing it.
  ASSERT_TRUE(live.reopen().has_value());
  // The damaged entry is skipped by lookups and ranges, but read_entry reports why.
  EXPECT_FALSE(live.find_sparse(50).has_value());
  EXPECT_TRUE(live.find_sparse(60).has_value());
  EXPECT_EQ(timestamps(live.range_entries(0, 100, false)), (std::vector<std::int64_t>{40, 60}));
  EXPECT_EQ(live.read_entry(1).error().to_string(),
            "invalid data: index entry reserved bytes must be zero");
}

TEST_F(IndexSegmentTest, SparseLookupsBoundsAndRanges) {
  IndexSegment s = make(10);
  for (int ts : {10, 20, 30})
    ASSERT_TRUE(s.append(ts, {static_cast<std::uint64_t>(ts), 0}).has_value());
  // Each block offset equals its timestamp, so the found location identifies the entry.
  EXPECT_EQ(s.find_sparse(20)->location.block_offset, 20u);
  EXPECT_EQ(s.find(30, false)->first, 2u);
  EXPECT_FALSE(s.find_sparse(25).has_value());
  EXPECT_FALSE(s.find_sparse(5).has_value());
  // lower_bound returns the first position whose timestamp is not below the probe. 15 and 20 both
  // give 1, and 31 gives count.
  EXPECT_EQ(s.lower_bound(15, false), 1u);
  EXPECT_EQ(s.lower_bound(20, false), 1u);
  EXPECT_EQ(s.upper_bound(20, false), 2u);
  EXPECT_EQ(s.upper_bound(30, false), 3u);
  EXPECT_EQ(s.lower_bound(31, false), 3u);
  // Both ends of the range are included: 15..30 yields 20 and 30. An empty or reversed range
  // yields nothing.
  EXPECT_EQ(timestamps(s.range_entries(15, 30, false)), (std::vector<std::int64_t>{20, 30}));
  EXPECT_TRUE(s.range_entries(31, 40, false).empty());
  EXPECT_TRUE(s.range_entries(20, 15, false).empty());
}

TEST_F(IndexSegmentTest, ContinuousLookupsUseThePositionAndStopAtCount) {
  IndexSegment s = make(100);
  for (int ts = 100; ts < 104; ++ts) ASSERT_TRUE(s.append(ts, {1, 0}).has_value());
  // In continuous mode the position is the timestamp minus start: 102 - 100 = 2.
  EXPECT_EQ(s.find(102, true)->first, 2u);
  EXPECT_TRUE(s.find_continuous(103).has_value());
  // 104 = start + count is past the last written slot.
  EXPECT_FALSE(s.find_continuous(104).has_value());  // start + count
  EXPECT_FALSE(s.find_continuous(99).has_value());
  EXPECT_EQ(s.upper_bound(103, true), s.count());
  EXPECT_EQ(s.lower_bound(99, true), 0u);
  EXPECT_EQ(s.lower_bound(102, true), 2u);
  EXPECT_EQ(s.upper_bound(102, true), 3u);
  EXPECT_EQ(s.lower_bound(500, true), 4u);

  // An entry that does not carry its slot's timestamp is not the slot's.
  IndexSegment odd = make(200);
  ASSERT_TRUE(odd.append(201, {1, 0}).has_value());
  // Slot 0 holds 201, so 200 finds a slot with the wrong timestamp, and 201 maps to slot 1, which
  // is not written.
  EXPECT_FALSE(odd.find_continuous(200).has_value());
  EXPECT_FALSE(odd.find_continuous(201).has_value());

  // Extremes: the distance from start must not overflow.
  IndexSegment low = make(std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(low.append(std::numeric_limits<std::int64_t>::min(), {1, 0}).has_value());
  // The maximum minus the minimum does not fit in int64. The lookup must still miss, and
  // lower_bound must stop at count.
  EXPECT_FALSE(low.find_continuous(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_EQ(low.lower_bound(std::numeric_limits<std::int64_t>::max(), true), 1u);
}

TEST_F(IndexSegmentTest, GrowthDoublesUpToTheMaximumThenRefuses) {
  IndexSegment s = make(0, 16384, 65536);
  // Each growth doubles the file: 16384 to 32768 and then 65536. The capacity is (32768 - 128) /
  // 32 = 1020, and the file on disk grows too.
  ASSERT_TRUE(s.grow().has_value());
  EXPECT_EQ(s.file_size(), 32768u);
  EXPECT_EQ(s.capacity(), (32768u - 128) / 32);
  EXPECT_EQ(std::filesystem::file_size(s.path()), 32768u);
  ASSERT_TRUE(s.grow().has_value());
  EXPECT_EQ(s.file_size(), 65536u);
  auto at_max = s.grow();
  ASSERT_FALSE(at_max.has_value());
  EXPECT_EQ(at_max.error().to_string(),
            "invalid data: index segment already at max_file_size (65536)");

  // A maximum off the entry grid caps the last growth; the partial slot
  // stays unused.
  IndexSegment odd = make(1, 160, 200);
  ASSERT_TRUE(odd.grow().has_value());
  EXPECT_EQ(odd.file_size(), 200u);
  EXPECT_EQ(odd.capacity(), 2u);
}

TEST_F(IndexSegmentTest, GrowthKeepsEntriesAndMarksTheSegmentChanged) {
  IndexSegment s = make(0, 256, 4096);
  for (int ts = 0; ts < 4; ++ts) ASSERT_TRUE(s.append(ts, {1, 0}).has_value());
  ASSERT_TRUE(s.flush().has_value());
  // The file of 256 bytes is full at 4 entries. Growth changes the file, so the segment is dirty
  // even just after a flush.
  ASSERT_TRUE(s.grow().has_value());
  EXPECT_FALSE(s.is_clean());
  ASSERT_TRUE(s.append(4, {1, 0}).has_value());
  // All entries written before the growth are still readable after it.
  EXPECT_EQ(timestamps(s.range_entries(0, 10, false)), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
}

TEST_F(IndexSegmentTest, ChangesAnnounceThemselvesOncePerFlushCycle) {
  auto queue = std::make_shared<DirtyQueue>();
  IndexSegment s = make(42);
  ASSERT_TRUE(s.append(42, {1, 0}).has_value());  // changed before any notifier
  // A notifier set on an already-changed segment still queues one item on the next change. The
  // overwrite in the same cycle adds none.
  s.set_dirty_notifier(make_dirty_notifier(DataSetKey{"n", "t"}, queue));
  ASSERT_TRUE(s.append(43, {1, 0}).has_value());
  ASSERT_TRUE(s.overwrite_entry(0, 42, {2, 0}).has_value());
  auto items = queue->take_all();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<DirtyIndexSegment>(items[0].item).start_timestamp, 42);

  // A flush clears the dirty state, so the next append is announced again.
  ASSERT_TRUE(s.flush().has_value());
  EXPECT_TRUE(s.is_clean());
  ASSERT_TRUE(s.append(44, {1, 0}).has_value());
  EXPECT_EQ(queue->take_all().size(), 1u);
}

// A mapping released by a failed growth took unflushed entries with it: the
// segment mapped again stays dirty and is announced anew.
TEST_F(IndexSegmentTest, ASegmentMappedAgainAfterLosingItsViewKeepsItsDirtyState) {
  auto queue = std::make_shared<DirtyQueue>();
  IndexSegment s = make(7);
  s.set_dirty_notifier(make_dirty_notifier(DataSetKey{"n", "t"}, queue));
  ASSERT_TRUE(s.append(7, {1, 0}).has_value());
  EXPECT_EQ(queue->take_all().size(), 1u);
  // The unflushed append is still dirty after the segment is mapped again, and it is queued anew.
  s.release();
  ASSERT_TRUE(s.reopen().has_value());
  EXPECT_FALSE(s.is_clean());
  EXPECT_EQ(queue->take_all().size(), 1u);

  // After a flush the segment maps again clean and queues nothing.
  ASSERT_TRUE(s.flush().has_value());
  s.release();
  ASSERT_TRUE(s.reopen().has_value());
  EXPECT_TRUE(s.is_clean());
  EXPECT_TRUE(queue->take_all().empty());
}

TEST_F(IndexSegmentTest, LastTimestampOnDisk) {
  Path empty = file_with(1, {});
  // A file with no entries has no last timestamp, which is not an error.
  EXPECT_EQ(*IndexSegment::read_last_timestamp(empty), std::nullopt);

  IndexSegment s = make(2);
  ASSERT_TRUE(s.append(2, {1, 0}).has_value());
  ASSERT_TRUE(s.append(3, RecordLocation::sentinel()).has_value());
  ASSERT_TRUE(s.flush().has_value());
  // A sentinel in the last slot still gives its timestamp.
  EXPECT_EQ(*IndexSegment::read_last_timestamp(s.path()), std::optional<std::int64_t>{3});

  Path tiny = dir_.path() / "tiny";
  write_bytes(tiny, Bytes(8, 0));
  // A file shorter than a header reads as empty.
  EXPECT_EQ(*IndexSegment::read_last_timestamp(tiny), std::nullopt);

  // A missing file is an I/O error, unlike the empty cases above.
  EXPECT_EQ(IndexSegment::read_last_timestamp(dir_.path() / "missing").error().kind(),
            ErrorKind::Io);
}

struct LastTimestampCase {
  const char* name;
  std::uint64_t wrote_position;
  const char* message;
};

class IndexSegmentDamagedLast : public IndexSegmentTest,
                                public ::testing::WithParamInterface<LastTimestampCase> {};

// Only the exact empty position reads as empty; anything else that names no
// whole entry is an error, so retention keeps the file.
TEST_P(IndexSegmentDamagedLast, IsAnErrorNotAnEmptySegment) {
  // A 256-byte file holds 4 entries, so 128 + 32 * 9 ends past the file.
  Path path = file_with(1, {1, 2}, 256);
  patch_file<std::uint64_t>(path, kStateAreaOffset, GetParam().wrote_position);
  auto last = IndexSegment::read_last_timestamp(path);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().to_string(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IndexSegmentDamagedLast,
    ::testing::Values(
        LastTimestampCase{"BelowHeader", 100,
                          "invalid data: index wrote_position 100 is not aligned to 32-byte "
                          "entries"},
        LastTimestampCase{"PartialFirstEntry", 140,
                          "invalid data: index wrote_position 140 is not aligned to 32-byte "
                          "entries"},
        LastTimestampCase{"OffGrid", 170,
                          "invalid data: index wrote_position 170 is not aligned to 32-byte "
                          "entries"},
        LastTimestampCase{"PastFileEnd", 128 + 32 * 9, "invalid data: truncated last index entry"},
        LastTimestampCase{"HugePosition", 0xFFFFFFFFFFFFFFE0,
                          "invalid data: truncated last index entry"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvaran::testing

namespace kelvaran::testing {
namespace {

// Disk space actually allocated, from st_blocks in 512-byte units, as opposed to the file's
// length.
std::uint64_t allocated_bytes(const Path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Both ways a segment lets go of its file: dropped, or flushed and released
// by an owner that keeps it as closed.
class IndexSegmentRoomTest : public IndexSegmentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IndexSegmentRoomTest, LettingGoGivesBackTheRoomPastTheEntriesAndAnAppendReservesItAgain) {
  // A 256 KiB file, whose whole length is allocated once entries are appended.
  constexpr std::uint64_t kInitial = 256 * 1024;
  const bool released = GetParam();
  Path path;
  {
    IndexSegment s = make(0, kInitial);
    // 200 entries use 128 + 200 * 32 = 6528 bytes. The 8192 slack in the checks below allows for
    // rounding up to a page.
    for (std::int64_t ts = 0; ts < 200; ++ts) ASSERT_TRUE(s.append(ts, {64, 1}).has_value());
    ASSERT_GE(allocated_bytes(s.path()), kInitial);
    path = s.path();
    // The true case flushes and releases inside the scope. The false case leaves the segment to
    // its destructor at the closing brace.
    if (released) {
      ASSERT_TRUE(s.flush().has_value());
      s.release();
      EXPECT_LT(allocated_bytes(path), 128 + 200 * 32 + 8192);
    }
  }
  // The length stays; the room past the 200 entries (rounded up to a page)
  // holds no space on disk and reads as zero, as in a new file.
  EXPECT_EQ(std::filesystem::file_size(path), kInitial);
  EXPECT_LT(allocated_bytes(path), 128 + 200 * 32 + 8192);

  // Reading needs no room (a full disk must not stop it); the first append
  // takes it again before it writes there.
  auto s = IndexSegment::open(path, 0, {.segment_size = kMax});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->count(), 200u);
  EXPECT_EQ(s->read_entry(150)->timestamp, 150);
  EXPECT_LT(allocated_bytes(path), 128 + 200 * 32 + 8192);
  // The first append allocates the whole file again before writing entry 200.
  ASSERT_TRUE(s->append(5000, {128, 2}).has_value());
  EXPECT_GE(allocated_bytes(path), kInitial);
  // Reallocation keeps the entries written before the release and stores the new one after them.
  EXPECT_EQ(s->read_entry(199)->timestamp, 199);
  EXPECT_EQ(s->read_entry(200)->timestamp, 5000);
  EXPECT_EQ(s->read_entry(200)->location, (RecordLocation{128, 2}));
  EXPECT_EQ(s->read_entry(0)->location, (RecordLocation{64, 1}));
}

// Names the cases by how the segment let go of its file.
INSTANTIATE_TEST_SUITE_P(LetGo, IndexSegmentRoomTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Released" : "Dropped"; });

}  // namespace
}  // namespace kelvaran::testing
