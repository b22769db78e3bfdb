#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "block.h"
#include "codec.h"
#include "header.h"
#include "index/segment.h"
#include "segment/record.h"
#include "support/dataset_fixture.h"

namespace kelvaran {
namespace {

using testing::bytes_of;
using testing::DatasetEnv;
using testing::small_options;
using testing::timestamps;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(DatasetReadTest, DeletedFillerAndUnwrittenTimestampsReadAsAbsent) {
  DatasetEnv env;
  DatasetOptions o = small_options();
  o.index_continuous = 1;
  DatasetHandle ds = env.create(o);
  ASSERT_TRUE(ds.write(10, bytes_of("ten")));
  ASSERT_TRUE(ds.write(12, bytes_of("twelve")));  // 11 becomes a filler
  ASSERT_TRUE(ds.write(13, bytes_of("thirteen")));
  ASSERT_TRUE(ds.delete_record(12));
  for (std::int64_t ts : {11, 12, 99, 5}) {
    SCOPED_TRACE(ts);
    EXPECT_FALSE(*ds.read(ts));
    EXPECT_FALSE(*ds.read_exist(ts));
    EXPECT_FALSE(*ds.read_length(ts));
  }
  EXPECT_EQ(ds.read(10).value()->data, bytes_of("ten"));
  EXPECT_TRUE(*ds.read_exist(13));
  EXPECT_EQ(ds.read_length(13).value(), 8u);
  EXPECT_EQ(ds.read_latest().value()->timestamp, 13);

  ASSERT_TRUE(ds.delete_record(13));
  EXPECT_FALSE(*ds.read_latest());  // no fallback to an older record
}

TEST(DatasetReadTest, QueryExistBitmaps) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  for (std::int64_t ts : {0, 3, 5, 9}) ASSERT_TRUE(ds.write(ts, bytes_of("x")));
  ASSERT_TRUE(ds.delete_record(5));
  struct Case {
    const char* name;
    std::int64_t start, end;
    Bytes expected;
  };
  const Case cases[] = {
      {"one timestamp", 3, 3, {0x01}},
      {"two bytes", 0, 9, {0x09, 0x02}},
      {"empty range", 9, 0, {}},
      {"no records", 100, 107, {0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ds.query_exist(c.start, c.end).value(), c.expected);
  }
}

TEST(DatasetReadTest, QueryExistLimits) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  ASSERT_TRUE(ds.write(7, bytes_of("x")));
  const std::int64_t most = std::int64_t{4u << 20} * 8;
  auto largest = ds.query_exist(0, most - 1);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 4u << 20);
  EXPECT_EQ((*largest)[0], 0x80);

  auto over = ds.query_exist(0, most);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "query_exist bitmap exceeds 4 MiB limit: 4194305 bytes");
  auto overflow = ds.query_exist(kMin, -1);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "query_exist range overflow");
}

TEST(DatasetReadTest, RangeReadsSkipDeletedEntriesAndReadSealedBlocks) {
  for (bool cache_on : {true, false}) {
    SCOPED_TRACE(cache_on ? "cache on" : "cache off");
    DatasetEnv env;
    if (!cache_on) env.cache = std::make_shared<BlockCache>(0);
    DatasetHandle ds = env.create();
    const Bytes sealed = testing::sealed_record();
    ASSERT_TRUE(ds.write(1, bytes_of("one")));
    ASSERT_TRUE(ds.write(2, sealed));
    ASSERT_TRUE(ds.write(3, bytes_of("three")));
    ASSERT_TRUE(ds.write(4, bytes_of("four")));
    ASSERT_TRUE(ds.delete_record(3));

    const auto all = ds.query_all(kMin, kMax).value();
    EXPECT_EQ(timestamps(all), (std::vector<std::int64_t>{1, 2, 4}));
    EXPECT_EQ(all[1].data, sealed);
    const auto lengths = ds.query_length_all(2, 4).value();
    EXPECT_EQ(lengths,
              (std::vector<RecordLength>{{2, static_cast<std::uint32_t>(sealed.size())}, {4, 4}}));
    EXPECT_TRUE(ds.query_all(4, 1).value().empty());

    const auto entries = ds.index_entries_in_range(1, 4).value();
    ASSERT_EQ(entries.size(), 4u);  // the deleted one included
    EXPECT_TRUE(entries[2].is_sentinel());
    EXPECT_EQ(ds.read_entry(entries[1]).value().data, sealed);
  }
}

TEST(DatasetReadTest, RangeReadsStartAtTheRetentionThreshold) {
  DatasetEnv env;
  DatasetOptions o = small_options();
  o.retention_window = 10;  // legacy: counted back from the latest record
  DatasetHandle ds = env.create(o);
  for (std::int64_t ts = 0; ts <= 20; ts += 2) ASSERT_TRUE(ds.write(ts, bytes_of("r")));
  EXPECT_EQ(timestamps(ds.query_all(kMin, kMax).value()),
            (std::vector<std::int64_t>{10, 12, 14, 16, 18, 20}));
  EXPECT_EQ(ds.query_length_all(kMin, kMax).value().size(), 6u);
  EXPECT_EQ(ds.index_entries_in_range(0, 12).value().size(), 2u);
  // Bits below the threshold stay 0; bit i still stands for start + i.
  EXPECT_EQ(ds.query_exist(4, 11).value(), (Bytes{0x40}));
  EXPECT_FALSE(*ds.read(8));
  EXPECT_FALSE(*ds.read_exist(8));
  EXPECT_TRUE(ds.query_all(0, 9).value().empty());
}

TEST(DatasetReadTest, ReadsAfterIdleCloseReopenSegments) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  ASSERT_TRUE(ds.write(1, testing::sealed_record()));
  ASSERT_TRUE(ds.write(2, bytes_of("open block")));
  ASSERT_TRUE(ds.close_idle());
  EXPECT_EQ(testing::inspect_of(ds).open_data_segments, 0u);
  EXPECT_EQ(ds.read(2).value()->data, bytes_of("open block"));
  EXPECT_EQ(ds.read(1).value()->data, testing::sealed_record());
}

// Rewrites the length word of the record at payload byte `record_at` of the
// sealed block at `block_at` of a segment file, recompressing the block as
// the engine would have written it.
void damage_sealed_length(const std::filesystem::path& segment, std::uint64_t block_at,
                          std::uint64_t record_at, std::uint32_t len, std::uint8_t compress_type) {
  std::ifstream in(segment, std::ios::binary);
  const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Result<BlockHeader> header = BlockHeader::read(file, block_at);
  ASSERT_TRUE(header) << header.error().to_string();
  ASSERT_EQ(header->flags, BlockHeader::kFlagsSealedCompressed);
  const std::uint64_t stored_len = header->payload_size;
  const std::uint64_t raw_len = header->uncompressed_size;
  const ByteSpan stored(file.data() + block_at + BlockHeader::kSize, stored_len);
  Result<Bytes> raw = decompress_block(stored, compress_type, raw_len);
  ASSERT_TRUE(raw) << raw.error().to_string();
  store_le<std::uint32_t>(raw->data() + record_at + kRecordLenOffset, len);
  Result<Bytes> again = compress_block(*raw, 1, compress_type);
  ASSERT_TRUE(again) << again.error().to_string();
  // Blocks are found by their offsets, so a shorter block leaves only
  // unread bytes behind it; a longer one would run into the next block.
  ASSERT_LE(again->size(), stored_len);
  std::fstream f(segment, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(block_at + BlockHeader::kPayloadSizeOffset));
  const std::uint32_t new_len = static_cast<std::uint32_t>(again->size());
  std::uint8_t size_word[4];
  store_le<std::uint32_t>(size_word, new_len);
  f.write(reinterpret_cast<const char*>(size_word), sizeof size_word);
  f.seekp(static_cast<std::streamoff>(block_at + BlockHeader::kSize));
  f.write(reinterpret_cast<const char*>(again->data()), static_cast<std::streamsize>(new_len));
  ASSERT_TRUE(f.good());
}

// A record whose length word runs past its decoded block is refused by
// every length read, not served as a length: not only by the point read,
// which decodes the block itself, but also by the walks that serve the
// later records of a block from the copy they already hold.
TEST(DatasetReadTest, EveryLengthPathRefusesARecordLongerThanItsBlock) {
  for (bool cache_on : {true, false}) {
    SCOPED_TRACE(cache_on ? "cache on" : "cache off");
    DatasetEnv env;
    if (!cache_on) env.cache = std::make_shared<BlockCache>(0);
    const DatasetOptions options = small_options();
    constexpr std::size_t kLen = 100;
    {
      DatasetHandle ds = env.create(options);
      for (std::int64_t ts = 1; ts <= 4; ++ts) {
        ASSERT_TRUE(ds.write(ts, testing::noise(kLen, static_cast<std::uint32_t>(ts))));
      }
      // A record too large to share a block seals the four before it.
      ASSERT_TRUE(ds.write(5, testing::sealed_record()));
      ASSERT_TRUE(ds.close());
    }
    // The record at 3 is the third of the first block; 2^31 - 16 is far
    // past the block's end.
    damage_sealed_length(env.base() / "data" / segment_file_name_unsigned(0), kDataHeaderLen,
                         2 * record_size_unchecked(kLen), 0x7FFFFFF0u, options.compress_type);
    DatasetHandle ds = env.open();

    auto refused = [](const auto& r, const char* path) {
      ASSERT_FALSE(r) << path << " served a length";
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << path;
      EXPECT_TRUE(r.error().message().ends_with("record data out of bounds"))
          << path << ": " << r.error().to_string();
    };
    refused(ds.read_length(3), "read_length");
    refused(ds.query_length_all(1, 4), "query_length_all");
    refused(ds.query_length_all(kMin, kMax), "query_length_all over everything");
    refused(ds.query(1, 4).value().collect_all_lengths(), "collect_all_lengths");

    // Step by step both ways: the records around it still read, and the
    // cursor goes on past the damaged one.
    QueryCursor forward = ds.query(1, 5).value();
    EXPECT_EQ(forward.next_length().value(), (RecordLength{1, kLen}));
    EXPECT_EQ(forward.next_length().value(), (RecordLength{2, kLen}));
    refused(forward.next_length(), "forward cursor");
    EXPECT_EQ(forward.next_length().value(), (RecordLength{4, kLen}));
    QueryCursor backward = ds.query(1, 4).value();
    backward.reverse();
    EXPECT_EQ(backward.next_length().value(), (RecordLength{4, kLen}));
    refused(backward.next_length(), "backward cursor");
    EXPECT_EQ(backward.next_length().value(), (RecordLength{2, kLen}));

    // The record reads refuse it as well.
    refused(ds.read(3), "read");
    refused(ds.query_all(1, 4), "query_all");
    EXPECT_EQ(ds.read_length(4).value(), kLen);
  }
}

// A point read serves a sealed block from the cache as the segment's read
// would: the block under the key of the entry's segment and offset, with
// the texts of a plain cache hit. The open block is never taken from the
// cache, whatever it holds under its key.
TEST(DatasetReadTest, PointReadsTakeOnlySealedBlocksFromTheCache) {
  DatasetEnv env;
  constexpr std::size_t kLen = 100;
  DatasetHandle ds = env.create();
  for (std::int64_t ts = 1; ts <= 4; ++ts) {
    ASSERT_TRUE(ds.write(ts, testing::noise(kLen, static_cast<std::uint32_t>(ts))));
  }
  ASSERT_TRUE(ds.write(5, testing::sealed_record()));  // seals the four before it
  ASSERT_TRUE(ds.write(6, bytes_of("open")));
  const auto key_of = [&](std::int64_t ts) {
    const IndexEntry e = ds.index_entries_in_range(ts, ts).value().at(0);
    const std::uint64_t segment =
        e.location.block_offset - e.location.block_offset % small_options().data_segment_size;
    return BlockKey{7, segment, e.location.block_offset - segment};
  };
  // A payload of records 1..4 at the places of the real ones, other data.
  const auto crafted = [&](std::uint8_t fill) {
    const std::size_t size = record_size_unchecked(kLen);
    Bytes payload(4 * size);
    for (std::int64_t ts = 1; ts <= 4; ++ts) {
      encode_record(MutByteSpan(payload).subspan(static_cast<std::size_t>(ts - 1) * size, size), ts,
                    Bytes(kLen, fill));
    }
    return make_decoded_block(payload);
  };

  EXPECT_EQ(testing::data_at(ds, 2), testing::noise(kLen, 2));
  const BlockKey sealed = key_of(2);
  ASSERT_TRUE(env.cache->contains(sealed)) << "the first read cached the block";
  ASSERT_TRUE(env.cache->remove(sealed));
  env.cache->insert(sealed, crafted(0xee));
  EXPECT_EQ(testing::data_at(ds, 2), Bytes(kLen, 0xee)) << "served from the cache";
  EXPECT_EQ(testing::data_at(ds, 4), Bytes(kLen, 0xee));

  ASSERT_TRUE(env.cache->remove(sealed));
  env.cache->insert(sealed, make_decoded_block(Bytes(16, 0)));
  const auto short_block = ds.read(2);
  ASSERT_FALSE(short_block);
  EXPECT_EQ(short_block.error().to_string(), "invalid data: record index out of bounds");

  env.cache->insert(key_of(6), crafted(0xdd));
  EXPECT_EQ(testing::data_at(ds, 6), bytes_of("open"));
}

// A delete cut short once it had written the sentinel's block offset, but
// not its in_block, leaves an entry that no read can serve. Every path
// takes it for deleted: the reads, the walks, a cursor's skip count, and a
// second delete, which refuses it as it refuses any deleted entry.
TEST(DatasetReadTest, AnEntryWhoseBlockOffsetIsAllOnesIsDeletedForEveryPath) {
  DatasetEnv env;
  {
    DatasetHandle ds = env.create();
    for (std::int64_t ts = 1; ts <= 4; ++ts) ASSERT_TRUE(ds.write(ts, bytes_of("r")));
    ASSERT_TRUE(ds.close());
  }
  {
    const Path index = env.base() / "index" / segment_file_name_signed(1);
    std::fstream f(index, std::ios::binary | std::ios::in | std::ios::out);
    // The entry of timestamp 2 is the second one.
    f.seekp(static_cast<std::streamoff>(kIndexEntryAreaStart + kIndexEntryLen +
                                        kIndexEntryBlockOffsetOffset));
    const std::uint8_t all_ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    f.write(reinterpret_cast<const char*>(all_ones), sizeof all_ones);
    ASSERT_TRUE(f.good());
  }
  DatasetHandle ds = env.open();
  const auto entries = ds.index_entries_in_range(2, 2).value();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_NE(entries[0].location.in_block, RecordLocation::sentinel().in_block);

  EXPECT_FALSE(*ds.read(2));
  EXPECT_FALSE(*ds.read_exist(2));
  EXPECT_FALSE(*ds.read_length(2));
  EXPECT_EQ(ds.query_exist(1, 4).value(), (Bytes{0x0D}));
  EXPECT_EQ(timestamps(ds.query_all(kMin, kMax).value()), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(ds.query_length_all(kMin, kMax).value().size(), 3u);
  QueryCursor skipped = ds.query(1, 4).value();
  skipped.skip(1);
  EXPECT_EQ(skipped.next_record().value()->timestamp, 3);
  EXPECT_EQ(ds.query(1, 4).value().collect_all_lengths().value().size(), 3u);

  const Status again = ds.delete_record(2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "not found: no real data at timestamp 2 (filler)");
  EXPECT_EQ(ds.inspect().value().total_invalid_record_count, 0u);
}

}  // namespace
}  // namespace kelvaran
