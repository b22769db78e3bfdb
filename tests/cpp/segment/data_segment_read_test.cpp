// Data segment reads (open, sealed and single-record blocks, through the
// block cache and the hot-block slot), their validation, and the two
// in-place changes: correction and append.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "segment/data.h"
#include "segment/record.h"
#include "support/data_segment_files.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint8_t kLevel = 3;
constexpr std::uint64_t kCacheId = 42;
// Segment start passed to create; it names the file through segment_file_name_unsigned and is the
// middle field of every BlockKey that key() builds.
constexpr std::uint64_t kStart = 1ull << 30;

Record rec(std::int64_t ts, const std::string& s) { return Record{ts, bytes_of(s)}; }

// Each test starts from a fresh Zstd segment, 1 MiB on disk and allowed to grow to 64 MiB, plus a
// 64 MiB block cache. The change tables' free setup functions reach write() and seg through the
// public section.
class SegmentReadTest : public ::testing::Test {
 public:  // the case tables set segments up through the fixture
  void SetUp() override {
    // An ASSERT failure here ends SetUp with seg still null, and gtest then does not run the test
    // body.
    auto s = DataSegment::create(path(), kStart,
                                 {.segment_size = 64 * kMiB,
                                  .initial_size = kMiB,
                                  .compress_level = kLevel,
                                  .compress_type = CompressType::Zstd});
    ASSERT_TRUE(s) << error_text(s);
    seg = std::make_unique<DataSegment>(std::move(*s));
  }
  std::filesystem::path path() const { return dir.path() / segment_file_name_unsigned(kStart); }
  RecordLocation write(std::int64_t ts, const std::vector<std::uint8_t>& data) {
    auto loc = seg->write_record(ts, data, kLevel);
    EXPECT_TRUE(loc) << error_text(loc);
    // A failed write is recorded as a failure and yields a default RecordLocation, so the calling
    // test keeps running and fails again on its own checks.
    return loc.value_or(RecordLocation{});
  }
  // Three records in block 0, sealed; returns their locations.
  std::vector<RecordLocation> sealed_block() {
    // A braced list is evaluated left to right, so the timestamps go in as 1, 2, 3.
    std::vector<RecordLocation> locs = {write(1, bytes_of("one")), write(2, bytes_of("two")),
                                        write(3, bytes_of("three"))};
    // Sealing makes block 0 compressed, so later reads of it must decode, and the next write opens
    // a new block.
    EXPECT_TRUE(seg->seal_pending_block(kLevel));
    return locs;
  }
  // Builds the key under which reads made with kCacheId cache a block, so a test can look up or
  // evict exactly the block a read cached.
  BlockKey key(std::uint64_t block_offset) const {
    return BlockKey{kCacheId, kStart, block_offset};
  }

  TempDir dir;
  std::unique_ptr<DataSegment> seg;
  BlockCache cache{64 * kMiB};
};

TEST_F(SegmentReadTest, TheOpenBlockIsReadInPlaceBeforeAndAfterMoreRecordsAndNeverCached) {
  const RecordLocation first = write(10, bytes_of("alpha"));
  EXPECT_EQ(seg->read_record(kCacheId, first, &cache), rec(10, "alpha"));
  const RecordLocation second = write(11, bytes_of("beta"));
  EXPECT_EQ(seg->read_record(kCacheId, first, &cache), rec(10, "alpha"));
  EXPECT_EQ(seg->read_record(kCacheId, second, nullptr), rec(11, "beta"));
  EXPECT_EQ(seg->read_length(kCacheId, second, &cache), 4u);
  HotBlock hot;
  EXPECT_EQ(seg->read_record_with_hot_block(kCacheId, second, &cache, hot), rec(11, "beta"));
  EXPECT_EQ(seg->read_length_with_hot_block(kCacheId, first, &cache, hot), 5u);
  // Reads of the pending block go straight to its payload in the file, so neither the cache nor
  // the hot slot gains anything even though both were passed.
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_FALSE(hot.valid);
}

TEST_F(SegmentReadTest, ASealedBlockIsDecodedOnceAndThenServedFromTheCache) {
  const auto locs = sealed_block();
  // The first read misses, decodes block 0 and inserts it under key(0).
  EXPECT_EQ(seg->read_record(kCacheId, locs[1], &cache), rec(2, "two"));
  ASSERT_EQ(cache.entry_count(), 1u);
  const DecodedBlock cached = cache.get(key(0));
  ASSERT_TRUE(cached);
  EXPECT_EQ(seg->read_record(kCacheId, locs[2], &cache), rec(3, "three"));
  EXPECT_EQ(seg->read_length(kCacheId, locs[0], &cache), 3u);
  // Equal handles show the later reads used the cached decode rather than inserting a second one.
  EXPECT_EQ(cache.get(key(0)), cached);  // the same decoded block, not a second one
  EXPECT_EQ(cache.entry_count(), 1u);
  // Without a cache every read decodes for itself.
  EXPECT_EQ(seg->read_record(kCacheId, locs[0], nullptr), rec(1, "one"));
  EXPECT_EQ(seg->read_length(kCacheId, locs[2], nullptr), 5u);
}

TEST_F(SegmentReadTest, TheHotSlotServesItsLiveBlockAndIsRefreshedFromTheCache) {
  const auto locs = sealed_block();
  HotBlock hot;
  EXPECT_EQ(seg->read_record_with_hot_block(kCacheId, locs[0], &cache, hot), rec(1, "one"));
  ASSERT_TRUE(hot.valid);
  EXPECT_EQ(hot.key, key(0));
  // The slot holds key(0) and a weak reference; lock() yields the very block the cache holds.
  EXPECT_EQ(hot.block.lock(), cache.get(key(0)));

  // While the block is alive the slot answers even when the cache has lost it.
  DecodedBlock keep_alive = cache.get(key(0));
  ASSERT_TRUE(cache.remove(key(0)));
  // The slot's key matches and keep_alive still owns the block, so the read is answered from the
  // slot and the cache is not refilled.
  EXPECT_EQ(seg->read_record_with_hot_block(kCacheId, locs[2], &cache, hot), rec(3, "three"));
  EXPECT_EQ(cache.entry_count(), 0u);

  // Once the block is gone the read decodes again and caches the new block.
  keep_alive.reset();
  // With the last owner gone lock() fails, so the read decodes again, inserts into the cache and
  // points the slot at the new block.
  EXPECT_EQ(seg->read_length_with_hot_block(kCacheId, locs[1], &cache, hot), 3u);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(hot.block.lock(), cache.get(key(0)));
}

TEST_F(SegmentReadTest, WithoutAnEnabledCacheTheHotSlotIsLeftAsItWas) {
  const auto locs = sealed_block();
  HotBlock hot;
  EXPECT_EQ(seg->read_record_with_hot_block(kCacheId, locs[0], nullptr, hot), rec(1, "one"));
  EXPECT_FALSE(hot.valid);
  BlockCache disabled(0);
  EXPECT_EQ(seg->read_record_with_hot_block(kCacheId, locs[1], &disabled, hot), rec(2, "two"));
  // The slot is filled only when a cache can hold the block: a null cache and a zero-capacity
  // cache both leave it invalid.
  EXPECT_FALSE(hot.valid);
}

TEST_F(SegmentReadTest, ASingleRecordBlockIsReadAtPositionZero) {
  const std::vector<std::uint8_t> big = filled(300 * 1024);
  const RecordLocation loc = write(99, big);
  // 300 KiB is too large to share the pending block, so the record gets a block of its own. The
  // two bytes at header offset 4 are the flags, and 7 sets all three bits the flag cases below
  // name.
  ASSERT_EQ(le_at(file_bytes(path()), kDataAt + loc.block_offset + 4, 2), 7u);
  auto r = seg->read_record(kCacheId, loc, &cache);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->timestamp, 99);
  EXPECT_EQ(r->data, big);
  // The length is the data length, 307200, not the size of the block.
  EXPECT_EQ(seg->read_length(kCacheId, loc, &cache), 300u * 1024);
}

// Out-of-bounds positions: the cache-hit path of the plain reads reports the
// bare texts, every other path the "hot block: " ones.
TEST_F(SegmentReadTest, OutOfBoundsPositionsAreReportedWithThePathsOwnTexts) {
  // in_block counts 4-byte words: 13 words is byte 52, just past the 52-byte payload, where "one",
  // "two" and "three" take 16, 16 and 20 bytes as a 12-byte header plus data padded to 4.
  const auto sealed = sealed_block();  // decoded payload: 16 + 16 + 20 = 52 bytes
  const RecordLocation open = write(4, bytes_of("four"));
  const RecordLocation sealed_far{sealed[0].block_offset, 13};  // byte 52
  // 4 words is byte 16, the end of the open block's only record ("four": 12 + 4 bytes).
  const RecordLocation open_far{open.block_offset, 4};          // byte 16 of a 16-byte payload
  const std::string index_hot = "invalid data: hot block: record index out of bounds";
  const std::string index_plain = "invalid data: record index out of bounds";

  // Miss (decode and insert), then hit.
  EXPECT_EQ(error_text(seg->read_record(kCacheId, sealed_far, &cache)), index_hot);
  // The first read missed, decoded and reported through the prefixed path; this one finds the
  // cached block and reports the bare text, as does read_length below.
  EXPECT_EQ(error_text(seg->read_record(kCacheId, sealed_far, &cache)), index_plain);
  EXPECT_EQ(error_text(seg->read_length(kCacheId, sealed_far, &cache)), index_plain);
  // Without a cache every read takes the decode path, so the text is prefixed.
  EXPECT_EQ(error_text(seg->read_record(kCacheId, sealed_far, nullptr)), index_hot);
  EXPECT_EQ(error_text(seg->read_length(kCacheId, sealed_far, nullptr)), index_hot);
  HotBlock hot;
  EXPECT_EQ(error_text(seg->read_record_with_hot_block(kCacheId, sealed_far, &cache, hot)),
            index_hot);
  EXPECT_EQ(error_text(seg->read_length_with_hot_block(kCacheId, sealed_far, &cache, hot)),
            index_hot);
  // The open block is read in place through the prefixed path even when a cache is given.
  EXPECT_EQ(error_text(seg->read_record(kCacheId, open_far, &cache)), index_hot);
  EXPECT_EQ(error_text(seg->read_length(kCacheId, open_far, nullptr)), index_hot);

  // A record whose length runs past the payload: craft the cached block.
  Bytes bad(16, 0);
  store_le<std::uint32_t>(bad.data(), 100);
  BlockCache crafted(kMiB);
  // A 16-byte payload whose first word claims 100 data bytes, inserted under the sealed block's
  // key, makes the next read a cache hit on it without touching the file.
  crafted.insert(key(sealed[0].block_offset), make_decoded_block(bad));
  EXPECT_EQ(error_text(seg->read_record(kCacheId, sealed[0], &crafted)),
            "invalid data: record data out of bounds");
  EXPECT_EQ(error_text(seg->read_length(kCacheId, sealed[0], &crafted)),
            "invalid data: record data out of bounds");
  HotBlock crafted_hot;
  EXPECT_EQ(error_text(seg->read_record_with_hot_block(kCacheId, sealed[0], &crafted, crafted_hot)),
            "invalid data: hot block: record data out of bounds");
  // Reading the bare payload at word 0 gives the same prefixed text as the hot-slot read.
  EXPECT_EQ(error_text(read_record_from_payload(bad, 0)),
            "invalid data: hot block: record data out of bounds");
}

TEST_F(SegmentReadTest, BlockFlagsAreValidatedBeforeAnythingElse) {
  const RecordLocation loc = write(1, bytes_of("x"));
  struct Case {
    std::uint16_t flags;
    std::string message;
  };
  // 0x6 fails the pairing check rather than the SINGLE_RECORD one, so pairing is checked first.
  const Case cases[] = {
      {1, "invalid data: invalid block flags: SEALED and COMPRESSED must be paired (0x1)"},
      {2, "invalid data: invalid block flags: SEALED and COMPRESSED must be paired (0x2)"},
      {4, "invalid data: invalid block flags: SINGLE_RECORD requires SEALED|COMPRESSED (0x4)"},
      {0x6, "invalid data: invalid block flags: SEALED and COMPRESSED must be paired (0x6)"},
  };
  for (const Case& c : cases) {
    // The flags word of block 0 is patched under the live segment, and each read sees the change.
    patch_le(path(), kDataAt + 4, c.flags, 2);
    EXPECT_EQ(error_text(seg->read_record(kCacheId, loc, &cache)), c.message);
    EXPECT_EQ(error_text(seg->read_length(kCacheId, loc, nullptr)), c.message);
  }
  // Bits above bit 2 are not looked at.
  patch_le(path(), kDataAt + 4, 0x8, 2);
  EXPECT_EQ(seg->read_record(kCacheId, loc, &cache), rec(1, "x"));
}

// A sealed block whose flags were cleared on disk reads as a raw block whose
// payload is compressed bytes: its first word is no length of a record that
// is there, and no read path may report it as one.
TEST_F(SegmentReadTest, ASealedBlockWithClearedFlagsGivesNoLengthOnAnyPath) {
  const auto locs = sealed_block();
  write(4, bytes_of("four"));  // the open block is another one
  // Clearing the flags makes block 0 look raw; its payload is compressed bytes, and their first
  // word taken as a record length runs past the payload on every path.
  patch_le(path(), kDataAt + 4, 0, 2);
  const std::string data_hot = "invalid data: hot block: record data out of bounds";
  HotBlock hot;
  EXPECT_EQ(error_text(seg->read_length(kCacheId, locs[0], &cache)), data_hot);
  EXPECT_EQ(error_text(seg->read_length(kCacheId, locs[0], nullptr)), data_hot);
  EXPECT_EQ(error_text(seg->read_length_with_hot_block(kCacheId, locs[0], &cache, hot)), data_hot);
  EXPECT_EQ(error_text(seg->read_record(kCacheId, locs[0], &cache)), data_hot);
  EXPECT_EQ(error_text(seg->read_record_with_hot_block(kCacheId, locs[0], &cache, hot)), data_hot);
  // A block without the sealed flags is read in place like the open block, so the failed reads
  // leave the cache empty.
  EXPECT_EQ(cache.entry_count(), 0u);
}

// Offsets and sizes from a damaged index or file give InvalidData (or a
// decompression error), never a read outside the mapping.
TEST_F(SegmentReadTest, DamagedOffsetsAndSizesAreRefusedWithoutReadingOutsideTheFile) {
  const auto locs = sealed_block();
  // Block 0's stored-size word, kept so the last case can undo the earlier patch.
  const std::uint64_t stored = le_at(file_bytes(path()), kDataAt, 4);
  struct Case {
    std::string name;
    RecordLocation loc;
    std::function<void()> damage;
    ErrorKind kind;
  };
  // The cases share one file and run in order: "payload past the file" leaves the stored size at
  // kMiB, so the last case writes it back before raising the decoded size.
  const std::vector<Case> cases = {
      {"offset past the file", {kMiB, 0}, [] {}, ErrorKind::InvalidData},
      {"offset overflowing", {~0ull - 8, 0}, [] {}, ErrorKind::InvalidData},
      {"header straddling the end", {kMiB - 124 - 6, 0}, [] {}, ErrorKind::InvalidData},
      {"payload past the file", locs[0], [&] { patch_le(path(), kDataAt, kMiB, 4); },
       ErrorKind::InvalidData},
      {"decoded size above the header's", locs[0],
       [&] {
         patch_le(path(), kDataAt, stored, 4);
         // The decoded-size word now claims 20 bytes while the block decodes to 52, so decoding
         // fails with a decompression error.
         patch_le(path(), kDataAt + 8, 20, 4);
       },
       ErrorKind::Decompression},
  };
  for (const Case& c : cases) {
    c.damage();
    HotBlock hot;
    // Both reads run when the list is built, before either result is checked.
    for (auto r : {seg->read_record(kCacheId, c.loc, &cache),
                   seg->read_record_with_hot_block(kCacheId, c.loc, &cache, hot)}) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    }
    // read_length without a cache takes the decode path.
    auto len = seg->read_length(kCacheId, c.loc, nullptr);
    ASSERT_FALSE(len) << c.name;
    EXPECT_EQ(len.error().kind(), c.kind) << c.name;
  }
}

// ---- Corrections ----

TEST_F(SegmentReadTest, CorrectingTheLastRecordWithAShorterValueShrinksTheBlock) {
  write(1, bytes_of("first"));
  // Each record is a 12-byte header plus data padded to 4: "first" takes 20 bytes, 30 data bytes
  // take 44, and "ab" takes 16.
  const RecordLocation last = write(2, filled(30));  // size 44
  ASSERT_TRUE(seg->correction_write(last.block_offset, last.in_block, bytes_of("ab")));
  EXPECT_EQ(seg->read_record(kCacheId, last, nullptr), rec(2, "ab"));
  // used is the 16-byte block header plus the 36-byte payload; raw_bytes counts records unpadded,
  // 17 + 14.
  EXPECT_EQ(seg->used(), 16u + 20 + 16);
  EXPECT_EQ(seg->open_block_payload(), 36u);
  EXPECT_EQ(seg->raw_bytes(), 17u + 14);
  EXPECT_EQ(seg->record_count(), 2u);
  const auto b = file_bytes(path());
  // The stored and decoded size words of the open block both follow the new payload length, since
  // an open block is stored raw.
  EXPECT_EQ(le_at(b, kDataAt, 4), 36u);
  EXPECT_EQ(le_at(b, kDataAt + 8, 4), 36u);
  // The persisted write end, open payload and raw byte count follow the in-memory counters. The
  // next record then starts at word 9, byte 36.
  EXPECT_EQ(state_word(b, kStateWriteEnd), 124u + 52);
  EXPECT_EQ(state_word(b, kStateOpenBlockPayload), 36u);
  EXPECT_EQ(state_word(b, kStateRawBytes), 31u);
  // The next record follows the shrunk one.
  EXPECT_EQ(write(3, bytes_of("c")), (RecordLocation{0, 9}));
}

TEST_F(SegmentReadTest, ALongerCorrectionThatDoesNotFitTheFileIsFullAndChangesNothing) {
  auto small = DataSegment::create(dir.path() / "small", 0,
                                   {.segment_size = kMiB,
                                    .initial_size = 200,
                                    .compress_level = kLevel,
                                    .compress_type = CompressType::Zstd});
  ASSERT_TRUE(small);
  // 124 plus a 16-byte block header plus a 16-byte record gives 156.
  const RecordLocation loc = *small->write_record(1, bytes_of("x"), kLevel);  // ends at 156
  const auto before = file_bytes(dir.path() / "small");
  // 60 bytes make a 72-byte record ending at 212, past the 200-byte file: SegmentFull, and every
  // byte stays as it was.
  auto r = small->correction_write(loc.block_offset, loc.in_block, filled(60));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SegmentFull);
  EXPECT_EQ(file_bytes(dir.path() / "small"), before);
  // 40 bytes make a 52-byte record ending at 192, inside the file.
  EXPECT_TRUE(small->correction_write(loc.block_offset, loc.in_block, filled(40)));  // fits: 200
}

// A change's new data. Large values are kept as a length and made when the
// case runs: the tables are built at every start of the test program, once
// per test under ctest, and copying megabytes there slowed every test.
struct ChangeData {
  // Implicit, so that a table cell can be plain bytes.
  ChangeData(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  // Stores only the count, so the large buffer is built by make() when the case runs.
  static ChangeData ones(std::size_t n) {
    ChangeData d({});
    d.ones_len = n;
    return d;
  }
  // A nonzero ones_len wins over bytes; ones(0) gives the empty bytes.
  std::vector<std::uint8_t> make() const {
    return ones_len != 0 ? std::vector<std::uint8_t>(ones_len, 1) : bytes;
  }
  std::vector<std::uint8_t> bytes;
  std::size_t ones_len = 0;
};

// One row of the correction and append refusal tables; name also becomes the gtest parameter
// suffix through the lambda given at instantiation.
struct ChangeCase {
  std::string name;
  // Builds the segment and returns the (block offset, in_block) to change.
  std::function<RecordLocation(SegmentReadTest&)> setup;
  ChangeData data;
  std::string message;
};

// Setups both change tables use: each writes its records and returns the one
// to change.
RecordLocation lone_record(SegmentReadTest& t) { return t.write(1, bytes_of("a")); }
// The second write keeps the first record in the open block but no longer last in it.
RecordLocation first_of_two_records(SegmentReadTest& t) {
  const RecordLocation first = t.write(1, bytes_of("a"));
  t.write(2, bytes_of("b"));
  return first;
}
RecordLocation record_in_sealed_block(SegmentReadTest& t) {
  const RecordLocation loc = t.write(1, bytes_of("a"));
  EXPECT_TRUE(t.seg->seal_pending_block(kLevel));
  return loc;
}
// The second write opens a later pending block, so the target sits in sealed block 0, which is not
// the last in the segment.
RecordLocation record_in_earlier_block(SegmentReadTest& t) {
  const RecordLocation loc = record_in_sealed_block(t);
  t.write(2, bytes_of("b"));
  return loc;
}

class CorrectionRefusalTest : public SegmentReadTest,
                              public ::testing::WithParamInterface<ChangeCase> {};

// setup runs on this fixture after SetUp, so each row writes into a fresh segment.
TEST_P(CorrectionRefusalTest, IsRefusedAndLeavesTheFileUnchanged) {
  const RecordLocation target = GetParam().setup(*this);
  // The whole file is compared afterwards, so a refused change must leave the state words
  // untouched too.
  const auto before = file_bytes(path());
  auto r = seg->correction_write(target.block_offset, target.in_block, GetParam().data.make());
  EXPECT_EQ(error_text(r), GetParam().message);
  EXPECT_EQ(file_bytes(path()), before);
}

// The 4 MiB row uses kMaxRecordDataLen + 1 because a correction replaces the data.
// PositionPastTheFile puts in_block at 0xFFFF words, 262140 bytes into a block whose one record
// ends far sooner, so it is reported as not the last record.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorrectionRefusalTest,
    ::testing::Values(
        ChangeCase{"NotLastInBlock", first_of_two_records, bytes_of("z"),
                   "invalid data: correction write: target record is not the last in block"},
        ChangeCase{"LastBlockSealed", record_in_sealed_block, bytes_of("z"),
                   "invalid data: correction write: target block is not pending"},
        ChangeCase{"EarlierBlock", record_in_earlier_block, bytes_of("z"),
                   "invalid data: correction write: target block is not the last in segment"},
        ChangeCase{"OversizedValue", lone_record, ChangeData::ones(256 * 1024),
                   "invalid data: correction write: oversized record requires exclusive block"},
        ChangeCase{"OverFourMiB", lone_record, ChangeData::ones(kMaxRecordDataLen + 1),
                   "invalid data: record data_len exceeds 4MiB limit"},
        ChangeCase{"PositionPastTheFile",
                   [](SegmentReadTest& t) {
                     // A 200 KiB record in the open block makes the far position lie within the 1
                     // MiB file yet past the record.
                     t.write(1, filled(200 * 1024));
                     return RecordLocation{0, 0xFFFF};
                   },
                   bytes_of("z"),
                   "invalid data: correction write: target record is not the last in block"}),
    [](const auto& info) { return info.param.name; });

// ---- Appends ----

TEST_F(SegmentReadTest, AppendingTenBytesToATwoByteRecordGrowsTheBlockByEight) {
  write(1, bytes_of("head"));
  const RecordLocation last = write(2, bytes_of("ab"));  // size 16
  const std::uint64_t used = seg->used();
  // "ab0123456789" is 12 bytes, a 24-byte record against the old 16, so the block grows by 8; the
  // call returns the old data length, 2.
  auto previous = seg->append_to_record(last.block_offset, last.in_block, bytes_of("0123456789"));
  ASSERT_TRUE(previous) << error_text(previous);
  EXPECT_EQ(*previous, 2u);
  EXPECT_EQ(seg->used(), used + 8);
  EXPECT_EQ(seg->open_block_payload(), 16u + 24);
  EXPECT_EQ(seg->read_record(kCacheId, last, nullptr), rec(2, "ab0123456789"));
  const auto b = file_bytes(path());
  EXPECT_EQ(le_at(b, kDataAt, 4), 40u);
  EXPECT_EQ(le_at(b, kDataAt + 8, 4), 40u);
  EXPECT_EQ(state_word(b, kStateWriteEnd), 124 + used + 8);
  // raw_bytes: 16 for "head", 14 for "ab", plus the 10 appended bytes.
  EXPECT_EQ(state_word(b, kStateRawBytes), 16u + 14 + 10);
}

class AppendRefusalTest : public SegmentReadTest,
                          public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(AppendRefusalTest, IsRefusedAndLeavesTheFileUnchanged) {
  const RecordLocation target = GetParam().setup(*this);
  const auto before = file_bytes(path());
  auto r = seg->append_to_record(target.block_offset, target.in_block, GetParam().data.make());
  EXPECT_EQ(error_text(r), GetParam().message);
  EXPECT_EQ(file_bytes(path()), before);
}

// The append's 4 MiB row adds exactly kMaxRecordDataLen to the one-byte "a", one over the limit,
// and the data-length message comes ahead of either capacity message.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendRefusalTest,
    ::testing::Values(
        ChangeCase{"NotLastInBlock", first_of_two_records, bytes_of("z"),
                   "invalid data: append: target record is not the last in block"},
        ChangeCase{"LastBlockSealed", record_in_sealed_block, bytes_of("z"),
                   "invalid data: append: target block is not pending"},
        ChangeCase{"EarlierBlock", record_in_earlier_block, bytes_of("z"),
                   "invalid data: append: target block is not the last in segment"},
        ChangeCase{"FinalRecordTooLarge", lone_record, ChangeData::ones(256 * 1024),
                   "invalid data: append: final record exceeds pending block capacity"},
        ChangeCase{"BlockTooLarge",
                   [](SegmentReadTest& t) {
                     t.write(1, filled(200 * 1024));
                     // 200 KiB plus "a" fill most of the pending block: 60 KiB more keeps the
                     // final record under capacity, but the whole payload over it.
                     return t.write(2, bytes_of("a"));
                   },
                   ChangeData::ones(60 * 1024),
                   "invalid data: append: aggregated block payload exceeds pending block capacity"},
        ChangeCase{"OverFourMiB", lone_record, ChangeData::ones(kMaxRecordDataLen),
                   "invalid data: record data_len exceeds 4MiB limit"},
        ChangeCase{"HeaderPastTheFile",
                   [](SegmentReadTest&) {
                     // Block offset kMiB lies at the end of the 1 MiB file, so no block header can
                     // be read there.
                     return RecordLocation{kMiB, 0};
                   },
                   bytes_of("z"), "invalid data: block header out of bounds"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SegmentReadTest, AnAppendThatDoesNotFitTheFileIsFull) {
  auto small = DataSegment::create(dir.path() / "small", 0,
                                   {.segment_size = kMiB,
                                    .initial_size = 200,
                                    .compress_level = kLevel,
                                    .compress_type = CompressType::Zstd});
  ASSERT_TRUE(small);
  const RecordLocation loc = *small->write_record(1, bytes_of("x"), kLevel);
  const auto before = file_bytes(dir.path() / "small");
  // "x" plus 60 bytes is a 76-byte record ending at 216, past the 200-byte file.
  auto r = small->append_to_record(loc.block_offset, loc.in_block, filled(60));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SegmentFull);
  EXPECT_EQ(file_bytes(dir.path() / "small"), before);
}

TEST_F(SegmentReadTest, ARecordPositionBeyondTheViewCannotBeRead) {
  auto small = DataSegment::create(dir.path() / "small", 0,
                                   {.segment_size = kMiB,
                                    .initial_size = 4096,
                                    .compress_level = kLevel,
                                    .compress_type = CompressType::Zstd});
  ASSERT_TRUE(small);
  ASSERT_TRUE(small->write_record(1, bytes_of("x"), kLevel));
  // 0xFFFF words is 262140 bytes, far past the 4096-byte file, so both changes fail reading the
  // record header before any other check.
  EXPECT_EQ(error_text(small->append_to_record(0, 0xFFFF, bytes_of("y"))),
            "invalid data: cannot read record header");
  EXPECT_EQ(error_text(small->correction_write(0, 0xFFFF, bytes_of("y"))),
            "invalid data: cannot read record header");
}

}  // namespace
}  // namespace kelvaran::testing
