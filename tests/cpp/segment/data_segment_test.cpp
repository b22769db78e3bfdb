// Data segment files: layout, appends, sealing, growth, reopening, dirty
// notification and invalid-record counting.
#include "segment/data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dataset/dirty_queue.h"
#include "support/data_segment_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"
#include "util/clock.h"
#include "util/test_hook.h"

namespace kelvaran::testing {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint8_t kLevel = 3;

struct BlockFields {
  std::uint64_t payload, flags, count, uncompressed;
  bool operator==(const BlockFields&) const = default;
};

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

BlockFields block_at(const std::vector<std::uint8_t>& b, std::uint64_t block_offset) {
  const std::uint64_t at = kDataAt + block_offset;
  return {le_at(b, at, 4), le_at(b, at + 4, 2), le_at(b, at + 6, 2), le_at(b, at + 8, 4)};
}

std::vector<std::uint64_t> state_words(const std::vector<std::uint8_t>& b) {
  std::vector<std::uint64_t> w;
  for (int i = 0; i < 9; ++i) w.push_back(state_word(b, i));
  return w;
}

class DataSegmentTest : public ::testing::Test {
 protected:
  std::filesystem::path path(std::uint64_t start = 0) const {
    return dir.path() / segment_file_name_unsigned(start);
  }
  DataSegment make(std::uint64_t initial = kMiB, std::uint64_t max = 64 * kMiB,
                   CompressType type = CompressType::Zstd, std::uint64_t start = 0) {
    auto seg = DataSegment::create(path(start), start,
                                   {.segment_size = max,
                                    .initial_size = initial,
                                    .compress_level = kLevel,
                                    .compress_type = type});
    EXPECT_TRUE(seg) << error_text(seg);
    return std::move(*seg);
  }
  RecordLocation write(DataSegment& seg, std::int64_t ts, const std::vector<std::uint8_t>& data) {
    auto loc = seg.write_record(ts, data, kLevel);
    EXPECT_TRUE(loc) << error_text(loc);
    return loc.value_or(RecordLocation{});
  }

  TempDir dir;
};

TEST_F(DataSegmentTest, FreshSegmentHasTheFullHeaderAndTheNineNewFileStateWords) {
  ManualClock clock;
  ScopedClock scoped(clock);
  auto seg = DataSegment::create(path(4096), 4096,
                                 {.segment_size = 3 * kMiB,
                                  .initial_size = kMiB,
                                  .compress_level = 5,
                                  .compress_type = CompressType::Deflate});
  ASSERT_TRUE(seg) << error_text(seg);

  const auto b = file_bytes(path(4096));
  ASSERT_EQ(b.size(), kMiB);
  std::vector<std::uint8_t> expected = {'K', 'V', 'A', 'R', 1, 0, 2, 41, 0};
  auto put = [&](std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) expected.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(1, 1), put(8, 2), put(1'700'000'000'000, 8);
  put(2, 1), put(8, 2), put(4096, 8);
  put(3, 1), put(8, 2), put(3 * kMiB, 8);
  put(4, 1), put(1, 2), put(5, 1);
  put(5, 1), put(1, 2), put(1, 1);
  put(72, 2);
  for (std::uint64_t w : std::vector<std::uint64_t>{0x7FFF'FFFF'FFFF'FFFF, 0x8000'0000'0000'0000,
                                                    124, 0, 0, kAllOnes, 0, 0, 0}) {
    put(w, 8);
  }
  ASSERT_EQ(expected.size(), 124u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 124), expected);
  EXPECT_TRUE(std::all_of(b.begin() + 124, b.end(), [](std::uint8_t x) { return x == 0; }));

  EXPECT_EQ(seg->used(), 0u);
  EXPECT_FALSE(seg->open_block());
  EXPECT_TRUE(seg->writable());
  EXPECT_TRUE(seg->is_clean());
  EXPECT_EQ(seg->creation_time(), 1'700'000'000'000u);
}

TEST_F(DataSegmentTest, RecordsArePackedIntoTheOpenBlockAtFourByteAlignedPositions) {
  DataSegment seg = make();
  EXPECT_EQ(write(seg, 10, {}), (RecordLocation{0, 0}));
  EXPECT_EQ(write(seg, -3, bytes_of("a")), (RecordLocation{0, 3}));
  EXPECT_EQ(write(seg, 7, bytes_of("hello")), (RecordLocation{0, 7}));

  const auto b = file_bytes(path());
  EXPECT_EQ(block_at(b, 0), (BlockFields{48, 0, 3, 48}));
  EXPECT_EQ(le_at(b, kDataAt + 12, 4), 0u);  // reserved word
  const std::vector<std::uint8_t> records(b.begin() + 140, b.begin() + 188);
  const std::vector<std::uint8_t> expected = {
      0, 0, 0, 0, 10,  0,   0,   0,   0,   0,   0,   0,                      // "" at 10
      1, 0, 0, 0, 253, 255, 255, 255, 255, 255, 255, 255, 'a', 0,   0,   0,  // "a" at -3
      5, 0, 0, 0, 7,   0,   0,   0,   0,   0,   0,   0,   'h', 'e', 'l', 'l', 'o', 0, 0, 0};
  EXPECT_EQ(records, expected);
  EXPECT_EQ(state_words(b), (std::vector<std::uint64_t>{static_cast<std::uint64_t>(-3), 10, 188, 3,
                                                        42, 0, 48, 3, 0}));
  EXPECT_EQ(seg.used(), 64u);
  EXPECT_EQ(seg.raw_bytes(), 42u);
}

// The file as it stands at each point a record add passes, read from disk
// through the shared mapping.
struct AddSteps {
  static inline const std::filesystem::path* file = nullptr;
  static inline std::vector<std::pair<test_hook::Point, std::vector<std::uint8_t>>> seen;
  static void hook(test_hook::Point point) { seen.emplace_back(point, file_bytes(*file)); }
};

// Kill safety rests on this order: the record's bytes, then the block
// header that counts them, then the open-block words, then the statistics
// words; nothing else in the file changes.
TEST_F(DataSegmentTest, ARecordAddStoresItsBytesThenItsHeaderThenTheOpenBlockThenTheStatistics) {
  DataSegment seg = make(4096);
  write(seg, 10, {});
  write(seg, 11, bytes_of("a"));
  const std::vector<std::uint8_t> before = file_bytes(path());

  const std::filesystem::path file = path();
  AddSteps::file = &file;
  AddSteps::seen.clear();
  test_hook::hook.store(&AddSteps::hook, std::memory_order_relaxed);
  const Result<RecordLocation> added = seg.write_record(12, bytes_of("hello"), kLevel);
  test_hook::hook.store(nullptr, std::memory_order_relaxed);
  ASSERT_TRUE(added) << error_text(added);
  EXPECT_EQ(*added, (RecordLocation{0, 7}));
  const std::vector<std::uint8_t> after = file_bytes(path());

  struct Range {
    std::uint64_t from, to;
  };
  constexpr Range kRecord{kDataAt + 16 + 28, kDataAt + 16 + 48};
  constexpr Range kBlockHeader{kDataAt, kDataAt + 16};
  constexpr Range kOpenBlockWords{kStateAt + 5 * 8, kStateAt + 8 * 8};
  constexpr Range kStatisticsWords{kStateAt, kStateAt + 5 * 8};
  // Every byte outside `stored` is as before the add, every byte inside it
  // as after it.
  auto expect_stored = [&](const std::vector<std::uint8_t>& now, std::vector<Range> stored) {
    ASSERT_EQ(now.size(), before.size());
    for (std::uint64_t i = 0; i < now.size(); ++i) {
      const bool in = std::ranges::any_of(stored, [&](Range r) { return r.from <= i && i < r.to; });
      ASSERT_EQ(now[i], in ? after[i] : before[i]) << "byte " << i;
    }
  };
  ASSERT_EQ(AddSteps::seen.size(), 3u);
  EXPECT_EQ(AddSteps::seen[0].first, test_hook::Point::RecordBytesAdded);
  expect_stored(AddSteps::seen[0].second, {kRecord});
  EXPECT_EQ(AddSteps::seen[1].first, test_hook::Point::BlockHeaderCounted);
  expect_stored(AddSteps::seen[1].second, {kRecord, kBlockHeader});
  EXPECT_EQ(AddSteps::seen[2].first, test_hook::Point::OpenBlockWordsWritten);
  expect_stored(AddSteps::seen[2].second, {kRecord, kBlockHeader, kOpenBlockWords});
  expect_stored(after, {kRecord, kBlockHeader, kOpenBlockWords, kStatisticsWords});

  EXPECT_EQ(block_at(after, 0), (BlockFields{48, 0, 3, 48}));
  EXPECT_EQ(state_words(after), (std::vector<std::uint64_t>{10, 12, 188, 3, 42, 0, 48, 3, 0}));
  const std::vector<std::uint8_t> record(after.begin() + kRecord.from, after.begin() + kRecord.to);
  EXPECT_EQ(record, (std::vector<std::uint8_t>{5, 0, 0,   0,   12,  0,   0,   0, 0, 0,
                                               0, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
}

TEST_F(DataSegmentTest, ARecordOfExactlyTheBlockCapacityStillGoesIntoTheOpenBlock) {
  DataSegment seg = make();
  EXPECT_EQ(write(seg, 1, filled(256 * 1024 - 12)), (RecordLocation{0, 0}));
  const auto b = file_bytes(path());
  EXPECT_EQ(block_at(b, 0), (BlockFields{262144, 0, 1, 262144}));
  EXPECT_EQ(state_word(b, kStateOpenBlockOffset), 0u);
}

TEST_F(DataSegmentTest, RecordDataUpToFourMiBIsAcceptedAndOneByteMoreIsRefused) {
  DataSegment seg = make();
  const std::vector<std::uint8_t> max(kMaxRecordDataLen, 0);
  EXPECT_TRUE(seg.write_record(1, max, kLevel));
  const std::vector<std::uint8_t> over(kMaxRecordDataLen + 1, 0);
  auto r = seg.write_record(2, over, kLevel);
  EXPECT_EQ(error_text(r), "invalid data: record data_len exceeds 4MiB limit");
  EXPECT_EQ(seg.record_count(), 1u);
}

class SealTest : public DataSegmentTest, public ::testing::WithParamInterface<CompressType> {};

TEST_P(SealTest, AFullOpenBlockIsSealedInPlaceAndTheNextBlockFollowsTheCompressedOne) {
  DataSegment seg = make(kMiB, 64 * kMiB, GetParam());
  std::vector<std::vector<std::uint8_t>> data;
  for (int i = 0; i < 257; ++i) data.push_back(std::vector<std::uint8_t>(1012, i & 0xF));
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(write(seg, i, data[i]), (RecordLocation{0, static_cast<std::uint16_t>(i * 256)}));
  }
  const RecordLocation next = write(seg, 256, data[256]);

  const auto b = file_bytes(path());
  const BlockFields sealed = block_at(b, 0);
  EXPECT_EQ(sealed.flags, 3u);
  EXPECT_EQ(sealed.count, 256u);
  EXPECT_EQ(sealed.uncompressed, 262144u);
  EXPECT_LT(sealed.payload, 262144u);
  EXPECT_EQ(next, (RecordLocation{16 + sealed.payload, 0}));
  EXPECT_EQ(block_at(b, next.block_offset), (BlockFields{1024, 0, 1, 1024}));
  EXPECT_EQ(state_words(b),
            (std::vector<std::uint64_t>{0, 256, 124 + next.block_offset + 16 + 1024, 257,
                                        257 * 1024, next.block_offset, 1024, 1, 0}));
  for (int i : {0, 100, 255}) {
    auto r = seg.read_record(1, RecordLocation{0, static_cast<std::uint16_t>(i * 256)}, nullptr);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->timestamp, i);
    EXPECT_EQ(r->data, data[i]);
  }
}

TEST_P(SealTest, AnOversizedRecordSealsTheOpenBlockAndGetsASingleRecordBlock) {
  DataSegment seg = make(kMiB, 64 * kMiB, GetParam());
  write(seg, 1, bytes_of("small"));
  const std::vector<std::uint8_t> big = filled(256 * 1024 - 11);  // size 256 KiB + 4
  const RecordLocation loc = write(seg, 2, big);

  const auto b = file_bytes(path());
  const BlockFields first = block_at(b, 0);
  EXPECT_EQ(first.flags, 3u);
  EXPECT_EQ(first.uncompressed, 20u);
  EXPECT_EQ(loc, (RecordLocation{16 + first.payload, 0}));
  const BlockFields single = block_at(b, loc.block_offset);
  EXPECT_EQ(single.flags, 7u);
  EXPECT_EQ(single.count, 1u);
  EXPECT_EQ(single.uncompressed, 262148u);
  EXPECT_EQ(state_word(b, kStateOpenBlockOffset), kAllOnes);
  EXPECT_EQ(state_word(b, kStateWriteEnd), 124 + loc.block_offset + 16 + single.payload);
  EXPECT_FALSE(seg.open_block());

  auto r = seg.read_record(1, loc, nullptr);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->data, big);
  // The next small record starts a new open block after the single one.
  EXPECT_EQ(write(seg, 3, bytes_of("x")),
            (RecordLocation{loc.block_offset + 16 + single.payload, 0}));
}

TEST_P(SealTest, ASealWhoseCompressedBlockOutgrowsTheFileGrowsItFirst) {
  // Room for exactly one full open block.
  constexpr std::uint64_t kExact = 124 + 16 + 262144;
  DataSegment seg = make(kExact, 4 * kExact, GetParam());
  const std::vector<std::uint8_t> first = noise(262144 - 12, 1);
  const std::vector<std::uint8_t> second = noise(1012, 2);
  write(seg, 0, first);
  ASSERT_EQ(seg.used(), 16u + 262144);

  const RecordLocation next = write(seg, 1, second);
  const BlockFields sealed = block_at(file_bytes(path()), 0);
  EXPECT_EQ(sealed.flags, 3u);
  EXPECT_EQ(sealed.uncompressed, 262144u);
  EXPECT_GT(sealed.payload, 262144u);
  EXPECT_EQ(seg.file_size(), 2 * kExact);
  EXPECT_EQ(std::filesystem::file_size(path()), 2 * kExact);
  EXPECT_EQ(next, (RecordLocation{16 + sealed.payload, 0}));
  EXPECT_EQ(state_word(file_bytes(path()), kStateWriteEnd), 124 + next.block_offset + 16 + 1024);
  EXPECT_EQ(seg.read_record(1, RecordLocation{0, 0}, nullptr), (Record{0, first}));
  EXPECT_EQ(seg.read_record(1, next, nullptr), (Record{1, second}));
}

TEST_P(SealTest, ASealThatCannotGrowTheFileIsFullAndLeavesTheOpenBlockRaw) {
  constexpr std::uint64_t kExact = 124 + 16 + 262144;
  DataSegment seg = make(kExact, kExact, GetParam());
  write(seg, 0, noise(262144 - 12, 1));
  const auto before = file_bytes(path());
  auto r = seg.write_record(1, noise(1012, 2), kLevel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SegmentFull);
  EXPECT_EQ(file_bytes(path()), before);
  EXPECT_EQ(seg.open_block(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(seg.open_block_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothCodecs, SealTest,
                         ::testing::Values(CompressType::Zstd, CompressType::Deflate),
                         [](const auto& info) {
                           return info.param == CompressType::Zstd ? "zstd" : "deflate";
                         });

TEST_F(DataSegmentTest, CreationRefusesBadArgumentsAndExistingFiles) {
  struct Case {
    std::uint64_t start, initial;
    CompressType type;
    std::string message;
  };
  const Case cases[] = {
      {0, kMiB, static_cast<CompressType>(2), "invalid data: unknown compress_type 2"},
      {1ull << 63, kMiB, CompressType::Zstd, "invalid data: data segment file_offset exceeds i64"},
      {0, 123, CompressType::Zstd,
       "invalid data: initial data segment size 123 is smaller than header 124"},
  };
  for (const Case& c : cases) {
    auto r = DataSegment::create(path(c.start), c.start,
                                 {.segment_size = 64 * kMiB,
                                  .initial_size = c.initial,
                                  .compress_level = kLevel,
                                  .compress_type = c.type});
    EXPECT_EQ(error_text(r), c.message);
    EXPECT_FALSE(std::filesystem::exists(path(c.start)));
  }

  // A live file is never truncated by a second creation.
  DataSegment seg = make();
  write(seg, 5, bytes_of("keep me"));
  const auto before = file_bytes(path());
  auto again = DataSegment::create(path(), 0,
                                   {.segment_size = 64 * kMiB,
                                    .initial_size = kMiB,
                                    .compress_level = kLevel,
                                    .compress_type = CompressType::Zstd});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Io);
  EXPECT_EQ(file_bytes(path()), before);
}

TEST_F(DataSegmentTest, ASegmentOfHeaderSizeIsFullForTheFirstRecord) {
  DataSegment seg = make(124);
  const auto before = file_bytes(path());
  auto r = seg.write_record(1, {}, kLevel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SegmentFull);
  EXPECT_EQ(r.error().to_string(), "segment full (expansion needed)");
  EXPECT_EQ(file_bytes(path()), before);
}

TEST_F(DataSegmentTest, GrowthDoublesUpToTheMaximumAndThenNamesIt) {
  DataSegment seg = make(kMiB, 3 * kMiB);
  ASSERT_TRUE(seg.grow());
  EXPECT_EQ(seg.file_size(), 2 * kMiB);
  EXPECT_EQ(std::filesystem::file_size(path()), 2 * kMiB);
  ASSERT_TRUE(seg.grow());
  EXPECT_EQ(seg.file_size(), 3 * kMiB);
  EXPECT_EQ(std::filesystem::file_size(path()), 3 * kMiB);
  EXPECT_EQ(error_text(seg.grow()), "invalid data: segment already at max_file_size (3145728)");
  EXPECT_EQ(seg.file_size(), 3 * kMiB);
  EXPECT_TRUE(seg.has_view());
  EXPECT_FALSE(seg.is_clean());
}

TEST_F(DataSegmentTest, GrowthNeverShrinksAFileAlreadyAboveTheMaximum) {
  { DataSegment seg = make(4 * kMiB, 4 * kMiB); }
  auto seg = DataSegment::open(path(), 0, {.segment_size = 3 * kMiB});
  ASSERT_TRUE(seg) << error_text(seg);
  EXPECT_EQ(error_text(seg->grow()), "invalid data: segment already at max_file_size (3145728)");
  EXPECT_EQ(std::filesystem::file_size(path()), 4 * kMiB);
  EXPECT_TRUE(seg->write_record(1, bytes_of("still writable"), kLevel));
}

TEST_F(DataSegmentTest, WritesAfterGrowthLandInTheGrownFile) {
  DataSegment seg = make(4096, kMiB);
  int growths = 0;
  for (int i = 0; i < 100; ++i) {
    auto r = seg.write_record(i, filled(100), kLevel);
    if (!r) {
      ASSERT_EQ(r.error().kind(), ErrorKind::SegmentFull);
      ASSERT_TRUE(seg.grow());
      ++growths;
      r = seg.write_record(i, filled(100), kLevel);
    }
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_EQ(*r, (RecordLocation{0, static_cast<std::uint16_t>(i * 28)}));
  }
  EXPECT_EQ(growths, 2);  // 4 KiB -> 8 KiB -> 16 KiB for 11,216 bytes of blocks
  EXPECT_EQ(seg.file_size(), 16384u);
  for (int i : {0, 50, 99}) {
    auto r = seg.read_record(1, RecordLocation{0, static_cast<std::uint16_t>(i * 28)}, nullptr);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->timestamp, i);
    EXPECT_EQ(r->data, filled(100));
  }
}

TEST_F(DataSegmentTest, ReopeningRestoresCountersAndContinuesTheOpenBlock) {
  {
    DataSegment seg = make();
    write(seg, 10, {});
    write(seg, -3, bytes_of("a"));
    ASSERT_TRUE(seg.increment_invalid_record_count());
  }
  auto seg = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB});
  ASSERT_TRUE(seg) << error_text(seg);
  EXPECT_EQ(seg->open_block(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(seg->open_block_payload(), 28u);
  EXPECT_EQ(seg->open_block_count(), 2u);
  EXPECT_EQ(seg->used(), 44u);
  EXPECT_EQ(seg->record_count(), 2u);
  EXPECT_EQ(seg->raw_bytes(), 25u);
  EXPECT_EQ(seg->min_timestamp(), -3);
  EXPECT_EQ(seg->max_timestamp(), 10);
  EXPECT_EQ(seg->invalid_count(), 1u);
  EXPECT_TRUE(seg->is_clean());
  EXPECT_EQ(write(*seg, 20, bytes_of("b")), (RecordLocation{0, 7}));
  EXPECT_EQ(block_at(file_bytes(path()), 0), (BlockFields{44, 0, 3, 44}));
}

// A segment with records "" and "a" in its open block: payload 28, write end
// 124 + 16 + 28 = 168.
struct ReopenCase {
  std::string name;
  std::function<void(const std::filesystem::path&)> damage;
  ErrorKind kind;
  std::string message;
};

// A kill between two writes of one record add leaves either the block header
// ahead of the open-block words or those words ahead of the write end; the
// reopen settles both on the last complete state instead of refusing.
TEST_F(DataSegmentTest, D3AndD4ARecordAddCutShortByAKillReopensConsistently) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> tear;
    std::uint64_t payload;  // of the open block after the reopen
    std::uint64_t count;
    std::uint64_t raw_bytes;  // of the segment, with the largest timestamp
    std::int64_t max_timestamp;
  };
  // The statistics words (0 to 4) as they stood before "bc" was added.
  auto stats_before_bc = [](auto& p) {
    patch_state_word(p, 1, 11);
    patch_state_word(p, 2, 168);
    patch_state_word(p, 3, 2);
    patch_state_word(p, 4, 12 + 13);
  };
  // "" and "a" in the open block (payload 28), then "bc" (16 bytes) torn.
  const std::vector<Case> cases = {
      {"D3: header ahead of the open-block words",
       [&](auto& p) {
         patch_state_word(p, 6, 28);
         patch_state_word(p, 7, 2);
         stats_before_bc(p);
       },
       28, 2, 25, 11},
      // The add of "bc" is counted as the finished add would have.
      {"D4: open-block words ahead of the statistics words", stats_before_bc, 44, 3, 25 + 14, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    {
      DataSegment seg = make(4096);
      write(seg, 10, {});
      write(seg, 11, bytes_of("a"));
      write(seg, 12, bytes_of("bc"));
    }
    c.tear(path());
    {
      // A reader beside the writer settles the same state in its own memory
      // and leaves the file as it found it.
      const std::vector<std::uint8_t> torn = file_bytes(path());
      auto reader = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB}, /*read_only=*/true);
      ASSERT_TRUE(reader) << error_text(reader);
      EXPECT_EQ(reader->open_block_payload(), c.payload);
      EXPECT_EQ(reader->open_block_count(), c.count);
      EXPECT_EQ(reader->used(), 16 + c.payload);
      EXPECT_EQ(reader->record_count(), c.count);
      EXPECT_EQ(reader->read_record(0, {0, 3}, nullptr), (Record{11, bytes_of("a")}));
      ASSERT_TRUE(reader->flush());
      ASSERT_TRUE(reader->close());
      EXPECT_EQ(file_bytes(path()), torn);
    }
    auto seg = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB});
    ASSERT_TRUE(seg) << error_text(seg);
    EXPECT_EQ(seg->open_block_payload(), c.payload);
    EXPECT_EQ(seg->open_block_count(), c.count);
    EXPECT_EQ(seg->used(), 16 + c.payload);
    EXPECT_EQ(seg->record_count(), c.count);
    EXPECT_EQ(seg->raw_bytes(), c.raw_bytes);
    EXPECT_EQ(seg->max_timestamp(), c.max_timestamp);
    EXPECT_EQ(state_word(file_bytes(path()), 3), c.count);
    EXPECT_EQ(block_at(file_bytes(path()), 0), (BlockFields{c.payload, 0, c.count, c.payload}));
    EXPECT_EQ(state_word(file_bytes(path()), 2), 124 + 16 + c.payload);
    EXPECT_EQ(seg->read_record(0, {0, 3}, nullptr), (Record{11, bytes_of("a")}));
    // The next record goes right after the block's end.
    EXPECT_EQ(write(*seg, 13, bytes_of("d")),
              (RecordLocation{0, static_cast<std::uint16_t>(c.payload / 4)}));
  }
}

// The first record of a new block: its block and the open-block words are
// written, the statistics words (the write end among them) are not.
TEST_F(DataSegmentTest, D4AFirstRecordOfABlockCutShortBeforeItsStatisticsIsCounted) {
  {
    DataSegment seg = make(4096);
    write(seg, 10, bytes_of("xyz"));
  }
  patch_state_word(path(), 0, std::numeric_limits<std::int64_t>::max());
  patch_state_word(path(), 1, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min()));
  patch_state_word(path(), 2, 124);
  patch_state_word(path(), 3, 0);
  patch_state_word(path(), 4, 0);
  auto seg = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB});
  ASSERT_TRUE(seg) << error_text(seg);
  EXPECT_EQ(seg->used(), 16u + 16u);
  EXPECT_EQ(seg->record_count(), 1u);
  EXPECT_EQ(seg->raw_bytes(), 12u + 3u);
  EXPECT_EQ(seg->min_timestamp(), 10);
  EXPECT_EQ(seg->max_timestamp(), 10);
  EXPECT_EQ(state_word(file_bytes(path()), 3), 1u);
  EXPECT_EQ(seg->read_record(0, {0, 0}, nullptr), (Record{10, bytes_of("xyz")}));
}

// Bytes a kill left past the write end that neither the block header nor
// the words count: a record's bytes written before its header, or a seal's
// copy staged before the open-block word names it. The open settles nothing
// and writes nothing; the next record goes where the torn one would have.
TEST_F(DataSegmentTest, D2BytesPastTheWriteEndThatNothingCountsChangeNothing) {
  struct Case {
    std::string name;
    // The image a kill leaves, made from a live segment holding "" and "a".
    std::function<std::vector<std::uint8_t>(DataSegment&)> tear;
  };
  const std::vector<Case> cases = {
      {"a record's bytes, no header",
       [this](DataSegment& seg) {
         EXPECT_TRUE(seg.flush());
         std::vector<std::uint8_t> b = file_bytes(path());
         // The bytes "bc" takes at the open block's end (124 + 16 + 28).
         const std::vector<std::uint8_t> rec = {2, 0, 0, 0, 12,  0,   0, 0,
                                                0, 0, 0, 0, 'b', 'c', 0, 0};
         std::copy(rec.begin(), rec.end(), b.begin() + 168);
         return b;
       }},
      {"a seal's copy staged, the word not yet",
       [this](DataSegment& seg) {
         EXPECT_TRUE(seg.flush());
         std::vector<std::uint8_t> b = file_bytes(path());
         EXPECT_TRUE(seg.seal_pending_block(kLevel));
         EXPECT_TRUE(seg.flush());
         const std::vector<std::uint8_t> sealed = file_bytes(path());
         // The staged copy lies past the raw block: only what lies there is kept.
         std::copy(sealed.begin() + 168, sealed.end(), b.begin() + 168);
         EXPECT_NE(b, file_bytes(path()));
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    std::vector<std::uint8_t> torn;
    {
      DataSegment seg = make(4096);
      write(seg, 10, {});
      write(seg, 11, bytes_of("a"));
      torn = c.tear(seg);
    }
    write_bytes(path(), torn);
    auto seg = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB});
    ASSERT_TRUE(seg) << error_text(seg);
    EXPECT_EQ(file_bytes(path()), torn);
    EXPECT_EQ(seg->open_block(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(seg->open_block_payload(), 28u);
    EXPECT_EQ(seg->open_block_count(), 2u);
    EXPECT_EQ(seg->record_count(), 2u);
    EXPECT_EQ(seg->used(), 16u + 28u);
    EXPECT_EQ(write(*seg, 12, bytes_of("de")), (RecordLocation{0, 7}));
    EXPECT_EQ(seg->read_record(0, {0, 7}, nullptr), (Record{12, bytes_of("de")}));
    EXPECT_EQ(seg->read_record(0, {0, 3}, nullptr), (Record{11, bytes_of("a")}));
  }
}

// A seal writes the sealed block past the write end first, points the
// open-block word at that copy, moves it over the raw block and settles the
// state. Each point a kill can cut it at reopens with every record readable
// and the block sealed, as after a seal that ran through.
// A full block is sealed as several zstd frames when the process has helper
// threads: its copy is finished the same way.
std::vector<std::vector<std::uint8_t>> full_block_records() {
  std::vector<std::vector<std::uint8_t>> records;
  std::uint64_t payload = 0;
  for (std::uint8_t i = 0;; ++i) {
    std::vector<std::uint8_t> data = filled(100 + i % 50, i);
    const std::uint64_t size = (12 + data.size() + 3) / 4 * 4;
    if (payload + size > kPendingBlockCapacity) return records;
    payload += size;
    records.push_back(std::move(data));
  }
}

struct SealCutCase {
  std::string name;
  std::vector<std::vector<std::uint8_t>> records;
  std::uint64_t initial_size = 0;
};

class SealCutShortTest : public DataSegmentTest,
                         public ::testing::WithParamInterface<SealCutCase> {};

INSTANTIATE_TEST_SUITE_P(Blocks, SealCutShortTest,
                         ::testing::Values(SealCutCase{"small",
                                                       {bytes_of("first record"), filled(300),
                                                        bytes_of(""), filled(1000, 7)},
                                                       8192},
                                           SealCutCase{"full", full_block_records(), kMiB}),
                         [](const auto& info) { return info.param.name; });

TEST_P(SealCutShortTest, D7AndD8ASealCutShortAtAnyPointReopensAsSealed) {
  const std::vector<std::vector<std::uint8_t>>& records = GetParam().records;
  std::vector<RecordLocation> locs;
  {
    DataSegment seg = make(GetParam().initial_size);
    for (std::size_t i = 0; i < records.size(); ++i) {
      locs.push_back(write(seg, static_cast<std::int64_t>(i), records[i]));
    }
  }
  const std::vector<std::uint8_t> raw = file_bytes(path());
  {
    auto seg = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB});
    ASSERT_TRUE(seg) << error_text(seg);
    ASSERT_TRUE(seg->seal_pending_block(kLevel));
  }
  const std::vector<std::uint8_t> sealed = file_bytes(path());
  const BlockFields block = block_at(sealed, 0);
  ASSERT_EQ(block.flags, 3u);
  const std::uint64_t block_len = 16 + block.payload;
  const std::uint64_t staged = 16 + std::max(block.uncompressed, block.payload);
  ASSERT_LT(block.payload, block.uncompressed);  // these records compress
  EXPECT_EQ(zstd_frame_count({sealed.data() + kDataAt + 16, block.payload}),
            expected_seal_frames(block.uncompressed));

  // Builds a file from the raw image with parts of the sealed one laid over.
  auto image = [&](std::uint64_t moved_bytes, bool staged_copy) {
    std::vector<std::uint8_t> b = raw;
    if (staged_copy) {
      std::copy_n(sealed.begin() + kDataAt + staged, block_len, b.begin() + kDataAt + staged);
      store_le<std::uint64_t>(b.data() + kStateAt + 5 * 8, staged);
    }
    std::copy_n(sealed.begin() + kDataAt, moved_bytes, b.begin() + kDataAt);
    return b;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> file;
  };
  std::vector<Case> cases = {
      {"D7: staged, nothing moved", image(0, true)},
      {"D7: staged, half moved", image(block_len / 2, true)},
      {"D7: staged, moved whole", image(block_len, true)},
      // An older writer sealed in place and died before clearing the words.
      {"D8: sealed in place, words left", image(block_len, false)},
  };
  std::vector<std::uint8_t> settled = image(block_len, true);
  store_le<std::uint64_t>(settled.data() + kStateAt + 2 * 8, 124 + block_len);
  cases.push_back({"D7: moved and write end settled", settled});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path(), c.file);
    {
      auto reader = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB}, /*read_only=*/true);
      ASSERT_TRUE(reader) << error_text(reader);
      EXPECT_FALSE(reader->open_block());
      EXPECT_EQ(reader->used(), block_len);
      for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(reader->read_record(0, locs[i], nullptr),
                  (Record{static_cast<std::int64_t>(i), records[i]}));
      }
      ASSERT_TRUE(reader->close());
      EXPECT_EQ(file_bytes(path()), c.file);
    }
    auto seg = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB});
    ASSERT_TRUE(seg) << error_text(seg);
    EXPECT_FALSE(seg->open_block());
    EXPECT_EQ(seg->used(), block_len);
    const std::vector<std::uint8_t> now = file_bytes(path());
    EXPECT_EQ(block_at(now, 0), block);
    EXPECT_EQ(state_word(now, 5), kAllOnes);
    EXPECT_EQ(state_word(now, 2), 124 + block_len);
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(seg->read_record(0, locs[i], nullptr),
                (Record{static_cast<std::int64_t>(i), records[i]}));
    }
    // The next record starts a block right after the sealed one.
    EXPECT_EQ(write(*seg, 10, bytes_of("next")), (RecordLocation{block_len, 0}));
  }
}

// Several frames (a writer with helper threads) and one frame (a writer
// without them, or one from before the seal was split) are the same block to
// every reader, the writer reopening it included.
TEST_F(DataSegmentTest, ABlockSealedAsOneFrameOrAsSeveralReadsAsTheSameRecords) {
  const std::vector<std::vector<std::uint8_t>> records = full_block_records();
  std::vector<RecordLocation> locs;
  {
    DataSegment seg = make(kMiB);
    for (std::size_t i = 0; i < records.size(); ++i) {
      locs.push_back(write(seg, static_cast<std::int64_t>(i), records[i]));
    }
    ASSERT_TRUE(seg.seal_pending_block(kLevel));
  }
  const std::vector<std::uint8_t> several = file_bytes(path());
  const BlockFields block = block_at(several, 0);
  ASSERT_EQ(block.flags, 3u);
  const ByteSpan payload(several.data() + kDataAt + 16, block.payload);
  // The writer compressed the block's settled stretches ahead as it filled.
  if (ThreadPool::process().helpers() > 0) {
    EXPECT_GT(zstd_frame_count(payload).value_or(0), 1u);
  } else {
    EXPECT_EQ(zstd_frame_count(payload), 1u);
  }
  Result<Bytes> raw = decompress_block(payload, CompressType::Zstd, block.uncompressed);
  ASSERT_TRUE(raw) << error_text(raw);
  Result<Bytes> one = compress_block(*raw, kLevel, CompressType::Zstd);
  ASSERT_TRUE(one) << error_text(one);
  ASSERT_EQ(zstd_frame_count(*one), 1u);

  std::vector<std::uint8_t> single = several;
  std::fill(single.begin() + kDataAt + 16, single.begin() + kDataAt + 16 + block.payload, 0);
  std::copy(one->begin(), one->end(), single.begin() + kDataAt + 16);
  store_le<std::uint32_t>(single.data() + kDataAt, static_cast<std::uint32_t>(one->size()));
  store_le<std::uint64_t>(single.data() + kStateAt + 2 * 8, kDataAt + 16 + one->size());

  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
      {"several frames", several}, {"one frame", single}};
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    for (const bool read_only : {true, false}) {
      write_bytes(path(), file);
      auto seg = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB}, read_only);
      ASSERT_TRUE(seg) << error_text(seg);
      for (std::size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(seg->read_record(0, locs[i], nullptr),
                  (Record{static_cast<std::int64_t>(i), records[i]}))
            << "record " << i << (read_only ? ", read-only" : "");
      }
    }
  }
}

class ReopenCheckTest : public DataSegmentTest, public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(ReopenCheckTest, ADamagedOpenBlockStateIsRefused) {
  {
    DataSegment seg = make(4096);
    write(seg, 10, {});
    write(seg, 11, bytes_of("a"));
  }
  GetParam().damage(path());
  auto seg = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB});
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().kind(), GetParam().kind);
  EXPECT_EQ(seg.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReopenCheckTest,
    ::testing::Values(
        ReopenCase{"OffsetOverflows", [](auto& p) { patch_state_word(p, 5, kAllOnes - 16); },
                   ErrorKind::InvalidData, "pending block position overflow"},
        ReopenCase{"PayloadBeyondFile", [](auto& p) { patch_state_word(p, 6, 4096); },
                   ErrorKind::InvalidData, "pending block extends beyond segment file size"},
        ReopenCase{"SealedFlags", [](auto& p) { patch_le(p, kDataAt + 4, 3, 2); },
                   ErrorKind::InvalidData, "pending block has non-raw flags: 0x3"},
        ReopenCase{"PayloadMismatch", [](auto& p) { patch_state_word(p, 6, 24); },
                   ErrorKind::InvalidData,
                   "pending block payload_size does not match pending_wrote_position"},
        ReopenCase{"CountMismatch", [](auto& p) { patch_state_word(p, 7, 1); },
                   ErrorKind::InvalidData,
                   "pending block record_count does not match header state"},
        // Ahead by an amount no former size of the last record explains (a
        // torn rewrite of it is restored: see below).
        ReopenCase{"WriteEndAhead", [](auto& p) { patch_state_word(p, 2, 170); },
                   ErrorKind::InvalidData, "pending block end 168 does not match write end 170"},
        ReopenCase{"BadMagic", [](auto& p) { patch_le(p, 0, 'X', 1); }, ErrorKind::InvalidMagic,
                   ""}),
    [](const auto& info) { return info.param.name; });

// A correction or an append rewrites the open block's last record, then the
// block header, then the open-block words (5 to 7), then the head words (0
// to 4). A kill after the record opens to the rewritten record, the header
// and the words settled as the finished rewrite leaves them.
TEST_F(DataSegmentTest, D5AndD6ALastRecordRewriteKilledBeforeItsHeaderOrStateWordsOpensRewritten) {
  struct Rewrite {
    std::string name;
    std::string before, after;
    std::function<bool(DataSegment&, RecordLocation)> apply;
  };
  const std::vector<Rewrite> rewrites = {
      {"correction that grows", "short", "a good deal longer than before",
       [](DataSegment& seg, RecordLocation at) {
         return seg.correction_write(0, at.in_block, bytes_of("a good deal longer than before"))
             .has_value();
       }},
      {"correction that shrinks", "a good deal longer than after", "brief",
       [](DataSegment& seg, RecordLocation at) {
         return seg.correction_write(0, at.in_block, bytes_of("brief")).has_value();
       }},
      {"append", "head", "head and tail",
       [](DataSegment& seg, RecordLocation at) {
         return seg.append_to_record(0, at.in_block, bytes_of(" and tail")).has_value();
       }},
  };
  struct Tear {
    std::string name;
    int first_old_word, old_words;  // taken from the image before the rewrite
    bool old_header = false;        // the block header too
  };
  const std::vector<Tear> tears = {{"D5: record written, no header and no words", 0, 8, true},
                                   {"D6: header written, no words", 0, 8},
                                   {"D6: open-block words written, head words not", 0, 5}};
  LogCapture logs;
  for (const Rewrite& r : rewrites) {
    for (const Tear& t : tears) {
      SCOPED_TRACE(r.name + ", " + t.name);
      std::filesystem::remove(path());
      RecordLocation last;
      {
        DataSegment seg = make();
        write(seg, 10, bytes_of("first"));
        last = write(seg, 11, bytes_of(r.before));
      }
      const std::vector<std::uint8_t> before = file_bytes(path());
      {
        auto seg = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB});
        ASSERT_TRUE(seg) << error_text(seg);
        ASSERT_TRUE(r.apply(*seg, last));
      }
      const std::vector<std::uint8_t> after = file_bytes(path());
      std::vector<std::uint8_t> torn = after;
      for (int w = t.first_old_word; w < t.first_old_word + t.old_words; ++w) {
        std::copy_n(before.begin() + kStateAt + 8 * w, 8, torn.begin() + kStateAt + 8 * w);
      }
      if (t.old_header) {
        std::copy_n(before.begin() + kDataAt, BlockHeader::kSize, torn.begin() + kDataAt);
      }
      ASSERT_NE(torn, after);
      write_bytes(path(), torn);
      const std::uint64_t used = state_word(after, 2) - kDataAt;
      {
        // A reader settles the same in memory and leaves the file alone.
        auto reader = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB}, /*read_only=*/true);
        ASSERT_TRUE(reader) << error_text(reader);
        EXPECT_EQ(reader->read_record(0, last, nullptr), (Record{11, bytes_of(r.after)}));
        EXPECT_EQ(reader->used(), used);
        ASSERT_TRUE(reader->close());
        EXPECT_EQ(file_bytes(path()), torn);
      }

      auto seg = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB});
      ASSERT_TRUE(seg) << error_text(seg);
      EXPECT_TRUE(logs.contains("last record was rewritten ahead of the state words"));
      EXPECT_EQ(seg->read_record(0, last, nullptr), (Record{11, bytes_of(r.after)}));
      const std::vector<std::uint8_t> now = file_bytes(path());
      for (int w : {2, 3, 5, 6, 7}) EXPECT_EQ(state_word(now, w), state_word(after, w)) << w;
      // Raw bytes are restored to within the former record's padding.
      EXPECT_LE(state_word(now, 4), state_word(after, 4));
      EXPECT_GE(state_word(now, 4) + 3, state_word(after, 4));
      EXPECT_EQ(seg->used(), used);
      EXPECT_EQ(block_at(now, 0), block_at(after, 0));
      EXPECT_EQ(write(*seg, 12, bytes_of("next")),
                (RecordLocation{0, static_cast<std::uint16_t>((used - 16) / 4)}));
      // The next record lies past the rewritten one, not over its tail.
      EXPECT_EQ(seg->read_record(0, last, nullptr), (Record{11, bytes_of(r.after)}));
    }
  }
}

TEST_F(DataSegmentTest, ANewerVersionIsOpenedWithAWarning) {
  { DataSegment seg = make(); }
  patch_le(path(), 4, 2, 2);
  LogCapture logs;
  auto seg = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB});
  ASSERT_TRUE(seg) << error_text(seg);
  EXPECT_TRUE(logs.contains("Opening file with version 2, expected 1. Parsing known fields."));
  const std::size_t at_open = logs.records().size();
  EXPECT_EQ(at_open, 2u) << "the header's warning and the segment's";

  // Mapping the file again belongs to the same open: nothing is said twice.
  ASSERT_TRUE(seg->close());
  ASSERT_TRUE(seg->reopen());
  ASSERT_TRUE(seg->has_view());
  EXPECT_EQ(logs.records().size(), at_open);
}

TEST_F(DataSegmentTest, WithoutAViewEveryOperationFailsCleanlyUntilReopen) {
  DataSegment seg = make();
  const RecordLocation loc = write(seg, 1, bytes_of("abc"));
  ASSERT_TRUE(seg.close());
  ASSERT_FALSE(seg.has_view());

  EXPECT_EQ(error_text(seg.write_record(2, bytes_of("x"), kLevel)),
            "mmap error: segment closed during write");
  EXPECT_EQ(error_text(seg.write_record(2, filled(300 * 1024), kLevel)),
            "mmap error: segment closed during write");
  EXPECT_EQ(error_text(seg.seal_pending_block(kLevel)), "mmap error: segment closed during write");
  EXPECT_EQ(error_text(seg.read_record(1, loc, nullptr)),
            "mmap error: segment is closed, cannot read");
  EXPECT_EQ(error_text(seg.read_length(1, loc, nullptr)),
            "mmap error: segment is closed, cannot read");
  EXPECT_EQ(error_text(seg.correction_write(0, 0, bytes_of("y"))),
            "mmap error: segment mmap not open");
  EXPECT_EQ(error_text(seg.append_to_record(0, 0, bytes_of("y"))),
            "mmap error: segment mmap not open");
  EXPECT_TRUE(seg.increment_invalid_record_count());  // counted in memory only
  EXPECT_EQ(seg.invalid_count(), 1u);

  seg.set_writable(false);
  ASSERT_TRUE(seg.reopen());
  EXPECT_TRUE(seg.writable());
  EXPECT_EQ(seg.invalid_count(), 0u);  // the header's count replaces the in-memory one
  EXPECT_EQ(write(seg, 2, bytes_of("x")), (RecordLocation{0, 4}));
}

TEST_F(DataSegmentTest, TheDirtyNotifierHearsOncePerFlushCycle) {
  auto queue = std::make_shared<DirtyQueue>();
  const DataSetKey key("ds", "t");
  DataSegment seg = make(kMiB, 64 * kMiB, CompressType::Zstd, 4096);
  seg.set_dirty_notifier(make_dirty_notifier(key, queue));
  EXPECT_TRUE(queue->take_all().empty());  // a clean segment does not announce itself

  write(seg, 1, bytes_of("a"));
  write(seg, 2, bytes_of("b"));
  ASSERT_TRUE(seg.increment_invalid_record_count());
  auto taken = queue->take_all();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], (DirtyEntry{key, DirtyDataSegment{4096}}));
  EXPECT_TRUE(seg.is_notified());

  ASSERT_TRUE(seg.flush());
  EXPECT_TRUE(seg.is_clean());
  EXPECT_FALSE(seg.is_notified());
  write(seg, 3, bytes_of("c"));
  write(seg, 4, bytes_of("d"));
  EXPECT_EQ(queue->take_all().size(), 1u);

  // A notifier installed on a segment with unannounced changes announces them.
  ASSERT_TRUE(seg.flush());
  seg.clear_dirty_notifier();
  write(seg, 5, bytes_of("e"));
  EXPECT_TRUE(queue->take_all().empty());
  seg.set_dirty_notifier(make_dirty_notifier(key, queue));
  EXPECT_EQ(queue->take_all().size(), 1u);
}

// A mapping released by a failed growth took unflushed pages with it: the
// segment mapped again is still dirty and is announced anew, so the next
// flush (which skips clean segments) reaches those pages.
TEST_F(DataSegmentTest, ASegmentMappedAgainAfterAFailedGrowthStaysDirty) {
  auto queue = std::make_shared<DirtyQueue>();
  const DataSetKey key("ds", "t");
  DataSegment seg = make();
  seg.set_dirty_notifier(make_dirty_notifier(key, queue));
  write(seg, 1, bytes_of("unflushed"));
  EXPECT_EQ(queue->take_all().size(), 1u);

  DataSegmentTestPeer::lose_view(seg);
  ASSERT_TRUE(seg.reopen());
  EXPECT_FALSE(seg.is_clean());
  EXPECT_EQ(queue->take_all(), (std::vector<DirtyEntry>{{key, DirtyDataSegment{0}}}));
  ASSERT_TRUE(seg.flush());
  EXPECT_TRUE(seg.is_clean());

  // A clean segment stays clean when mapped again.
  DataSegmentTestPeer::lose_view(seg);
  ASSERT_TRUE(seg.reopen());
  EXPECT_TRUE(seg.is_clean());
  EXPECT_TRUE(queue->take_all().empty());
}

// Records written through a view that a failed growth or remap released are
// in the page cache only: a flush without a view still syncs the file, and
// reports it when it cannot reach the file, rather than call them flushed.
TEST_F(DataSegmentTest, AFlushWithoutAViewStillSyncsTheFile) {
  DataSegment seg = make();
  write(seg, 1, bytes_of("unflushed"));
  DataSegmentTestPeer::lose_view(seg);
  const std::filesystem::path moved = path().string() + ".moved";
  std::filesystem::rename(path(), moved);
  ASSERT_FALSE(seg.reopen());  // which lets go of the descriptor as well

  EXPECT_EQ(seg.flush().error().kind(), ErrorKind::Io);
  EXPECT_FALSE(seg.is_clean());
  std::filesystem::rename(moved, path());
  ASSERT_TRUE(seg.flush());
  EXPECT_TRUE(seg.is_clean());
  ASSERT_TRUE(seg.reopen());
  EXPECT_EQ(seg.read_record(1, {0, 0}, nullptr), (Record{1, bytes_of("unflushed")}));
}

TEST_F(DataSegmentTest, InvalidRecordCountIsWrittenToStateWordEight) {
  DataSegment seg = make();
  ASSERT_TRUE(seg.increment_invalid_record_count());
  ASSERT_TRUE(seg.increment_invalid_record_count());
  EXPECT_EQ(state_word(file_bytes(path()), kStateInvalidCount), 2u);
  EXPECT_FALSE(seg.is_clean());

  // The header is checked when the file is mapped, not on every write: a
  // file whose type changed since is refused when it is opened again.
  patch_le(path(), 6, 1, 1);  // file type no longer "data"
  ASSERT_TRUE(seg.increment_invalid_record_count());
  EXPECT_EQ(seg.invalid_count(), 3u);
  EXPECT_EQ(state_word(file_bytes(path()), kStateInvalidCount), 3u);
  auto again = DataSegment::open(path(), 0,
                                 {.segment_size = 64 * kMiB,
                                  .initial_size = kMiB,
                                  .compress_level = kLevel,
                                  .compress_type = CompressType::Zstd});
  EXPECT_EQ(error_text(again), "invalid data: unexpected file_type 1");
}

}  // namespace
}  // namespace kelvaran::testing

namespace kelvaran::testing {
namespace {

std::uint64_t allocated_bytes(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST_F(DataSegmentTest, ClosingGivesBackTheRoomPastTheWriteEndAndAWriteReservesItAgain) {
  DataSegment seg = make(4 * kMiB);
  const std::vector<std::uint8_t> first = noise(300000, 1);  // a block of its own
  const std::vector<std::uint8_t> second = noise(5000, 2);   // left in the open block
  const RecordLocation a = write(seg, 0, first);
  const RecordLocation b = write(seg, 1, second);
  const std::uint64_t write_end = 124 + seg.used();
  ASSERT_GT(allocated_bytes(path()), 4 * kMiB - 4096);
  ASSERT_TRUE(seg.close());

  // The length that opening relies on stays; the space past the write end
  // (rounded up to a page) is free and reads as zero.
  EXPECT_EQ(std::filesystem::file_size(path()), 4 * kMiB);
  EXPECT_LT(allocated_bytes(path()), write_end + 8192);
  const std::vector<std::uint8_t> bytes = file_bytes(path());
  const std::uint64_t page_end = (write_end + 4095) / 4096 * 4096;
  for (std::uint64_t i = page_end; i < bytes.size(); i += 997) ASSERT_EQ(bytes[i], 0) << i;

  // Reading needs no room (a full disk must not stop it); the first write
  // past the write end takes it again before it writes there.
  auto reopened = DataSegment::open(path(), 0, {.segment_size = 64 * kMiB});
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(reopened->read_record(1, a, nullptr), (Record{0, first}));
  EXPECT_EQ(reopened->read_record(1, b, nullptr), (Record{1, second}));
  EXPECT_LT(allocated_bytes(path()), write_end + 8192);
  const RecordLocation c = write(*reopened, 2, second);
  EXPECT_GE(allocated_bytes(path()), 4 * kMiB);
  EXPECT_EQ(reopened->read_record(1, c, nullptr), (Record{2, second}));
}

}  // namespace
}  // namespace kelvaran::testing
