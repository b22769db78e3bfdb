// A sealed block decodes to no more than the engine ever writes under its
// flags, whatever its header claims: a damaged or crafted header cannot make
// a read decode gigabytes and push them into the block cache.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "block.h"
#include "codec.h"
#include "record_location.h"
#include "segment/data.h"
#include "segment/record.h"
#include "support/data_segment_files.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint8_t kLevel = 3;
constexpr std::uint64_t kCacheId = 7;
constexpr std::uint64_t kStart = 1ull << 30;
constexpr std::uint8_t kZstd = static_cast<std::uint8_t>(CompressType::Zstd);
constexpr std::uint8_t kDeflate = static_cast<std::uint8_t>(CompressType::Deflate);
constexpr std::uint64_t kSingleRecordMax = record_size_unchecked(kMaxRecordDataLen);

void write_bytes(const std::filesystem::path& path, std::uint64_t at, const Bytes& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A payload of zeros that decodes to `decoded` bytes yet stores in little
// room: zstd frames of 1 MiB back to back, or one DEFLATE stream.
Bytes bomb(std::uint8_t type, std::uint64_t decoded) {
  if (type == kDeflate) {
    auto stream = compress_block(Bytes(decoded, 0), 9, kDeflate);
    return stream ? *stream : Bytes{};
  }
  auto frame = compress_block(Bytes(kMiB, 0), 19, kZstd);
  if (!frame) return {};
  Bytes out;
  for (std::uint64_t n = 0; n < decoded / kMiB; ++n)
    out.insert(out.end(), frame->begin(), frame->end());
  return out;
}

class BlockSizeCapTest : public ::testing::TestWithParam<std::uint8_t> {
 protected:
  void SetUp() override {
    const DataSegmentOptions options{.segment_size = 64 * kMiB,
                                     .initial_size = 4 * kMiB,
                                     .compress_level = kLevel,
                                     .compress_type = static_cast<CompressType>(GetParam())};
    auto s = DataSegment::create(path(), kStart, options);
    ASSERT_TRUE(s) << error_text(s);
    seg = std::make_unique<DataSegment>(std::move(*s));
  }
  std::filesystem::path path() const { return dir.path() / segment_file_name_unsigned(kStart); }

  TempDir dir;
  std::unique_ptr<DataSegment> seg;
  // Smaller than what the crafted payloads expand to.
  BlockCache cache{16 * kMiB};
};

std::string codec_name(const ::testing::TestParamInfo<std::uint8_t>& info) {
  return info.param == kZstd ? "Zstd" : "Deflate";
}
INSTANTIATE_TEST_SUITE_P(Codecs, BlockSizeCapTest, ::testing::Values(kZstd, kDeflate), codec_name);

// The largest blocks the engine writes still decode: a shared block filled to
// its capacity and a record of the largest allowed size.
TEST_P(BlockSizeCapTest, TheLargestBlocksWrittenDecode) {
  const Bytes small = filled(1000);
  std::vector<RecordLocation> shared;
  for (std::uint64_t used = 0; used + record_size_unchecked(small.size()) <= kPendingBlockCapacity;
       used += record_size_unchecked(small.size())) {
    auto loc = seg->write_record(static_cast<std::int64_t>(shared.size()), small, kLevel);
    ASSERT_TRUE(loc) << error_text(loc);
    shared.push_back(*loc);
  }
  const Bytes largest = filled(kMaxRecordDataLen, 3);
  auto single = seg->write_record(99, largest, kLevel);
  while (!single && single.error().kind() == ErrorKind::SegmentFull && seg->grow()) {
    single = seg->write_record(99, largest, kLevel);
  }
  ASSERT_TRUE(single) << error_text(single);

  auto first = seg->read_record(kCacheId, shared.front(), nullptr);
  auto last = seg->read_record(kCacheId, shared.back(), &cache);
  auto big = seg->read_record(kCacheId, *single, &cache);
  ASSERT_TRUE(first && last && big) << error_text(first) << error_text(last) << error_text(big);
  EXPECT_EQ(first->data, small);
  EXPECT_EQ(last->data, small);
  EXPECT_EQ(big->data, largest);
}

// A header claiming 4 GiB over a payload that really does decode far beyond
// what the flags allow fails at the cap, and nothing enters the cache.
TEST_P(BlockSizeCapTest, AHeaderClaimingAHugeSizeFailsAtTheCapForTheFlags) {
  struct Case {
    std::string name;
    std::uint16_t flags;
    std::uint64_t decoded;  // what the payload expands to
    std::uint64_t cap;
  };
  const std::vector<Case> cases = {
      {"shared sealed block", BlockHeader::kFlagsSealedCompressed, 32 * kMiB,
       kPendingBlockCapacity},
      {"single-record block", BlockHeader::kFlagsSingleRecord, 16 * kMiB, kSingleRecordMax},
  };
  ASSERT_TRUE(seg->write_record(1, filled(10), kLevel));
  ASSERT_TRUE(seg->seal_pending_block(kLevel));
  for (const Case& c : cases) {
    const Bytes payload = bomb(GetParam(), c.decoded);
    ASSERT_FALSE(payload.empty()) << c.name;
    ASSERT_LT(kDataAt + BlockHeader::kSize + payload.size(), 4 * kMiB) << c.name;
    Bytes header(BlockHeader::kSize);
    BlockHeader::write(BlockHeader{.payload_size = static_cast<std::uint32_t>(payload.size()),
                                   .flags = c.flags,
                                   .record_count = 1,
                                   .uncompressed_size = 0xFFFF'FFFF},
                       header, 0);
    write_bytes(path(), kDataAt, header);
    write_bytes(path(), kDataAt + BlockHeader::kSize, payload);

    HotBlock hot;
    for (auto r : {seg->read_record(kCacheId, RecordLocation{0, 0}, &cache),
                   seg->read_record_with_hot_block(kCacheId, RecordLocation{0, 0}, &cache, hot)}) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::Decompression) << c.name;
      EXPECT_NE(r.error().message().find(std::to_string(c.cap) + " bytes"), std::string::npos)
          << c.name << ": " << r.error().to_string();
    }
    EXPECT_EQ(cache.entry_count(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace kelvaran::testing
