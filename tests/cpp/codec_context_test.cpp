// The codecs keep their contexts per thread between calls. These tests hold
// the reused contexts to what fresh ones give: the same stored bytes for every
// kind of block and level, whatever ran on the thread before (other levels,
// the other codec, failed calls), and the same decoding results and error
// texts on every path of the zstd decoder.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zstd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "record_location.h"
#include "segment/record.h"
#include "support/sample_blocks.h"

namespace kelvaran {
namespace {

constexpr std::uint8_t kZstd = static_cast<std::uint8_t>(CompressType::Zstd);
constexpr std::uint8_t kDeflate = static_cast<std::uint8_t>(CompressType::Deflate);
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The stored form written by a context made for this one block: a zstd frame
// with a checksum and no content size, told the block's size and given the
// block in one call.
Bytes fresh_zstd(ByteSpan raw, std::uint8_t level) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, std::min<int>(level, kZstdMaxLevel));
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setPledgedSrcSize(ctx, raw.size());
  Bytes out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), raw.data(), raw.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  ZSTD_freeCCtx(ctx);
  return out;
}

// A raw DEFLATE stream from a compressor set up for this one block.
Bytes fresh_deflate(ByteSpan raw, std::uint8_t level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(std::min(level, kDeflateMaxLevel));
  EXPECT_NE(c, nullptr);
  Bytes out(libdeflate_deflate_compress_bound(c, raw.size()));
  out.resize(libdeflate_deflate_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A block of one record too large to share a block, as a segment writes it.
Bytes oversized_record_block() {
  const Bytes data = testing::typical_block(kPendingBlockCapacity + 4096);
  Bytes raw(record_size_unchecked(data.size()));
  encode_record(raw, 1'700'000'000'000, data);
  return raw;
}

struct Block {
  std::string name;
  std::uint8_t type;
  std::uint8_t level;
  Bytes raw;
};

std::vector<Block> every_kind_of_block() {
  // A quarter block keeps the level sweep quick; the full and the oversized
  // blocks below span several of the library's internal blocks.
  const Bytes typical = testing::typical_block(testing::kTypicalBlockBytes / 4);
  const Bytes full = testing::typical_block();
  const Bytes noise = random_bytes(testing::kTypicalBlockBytes, 3);
  const Bytes oversized = oversized_record_block();
  std::vector<Block> blocks;
  for (std::uint8_t level = 0; level <= 9; ++level) {
    blocks.push_back({"zstd level " + std::to_string(level), kZstd, level, typical});
    blocks.push_back({"deflate level " + std::to_string(level), kDeflate, level, typical});
  }
  for (std::uint8_t type : {kZstd, kDeflate}) {
    const std::string codec = type == kZstd ? "zstd" : "deflate";
    blocks.push_back({codec + " incompressible", type, 3, noise});
    blocks.push_back({codec + " empty", type, 3, {}});
    blocks.push_back({codec + " single oversized record", type, 3, oversized});
    blocks.push_back({codec + " full shared block", type, 6, full});
  }
  blocks.push_back({"deflate level above the range", kDeflate, 200, typical});
  // A context the thread does not keep afterwards, it is that large.
  blocks.push_back({"zstd level 19", kZstd, 19, testing::typical_block(4096)});
  return blocks;
}

// Runs every block through the calling thread's contexts, in the given
// order, with a failed decode of each codec before every call.
void expect_fresh_output(const std::vector<Block>& blocks) {
  const Bytes garbage = random_bytes(512, 9);
  for (const Block& b : blocks) {
    EXPECT_FALSE(decompress_block(garbage, kZstd, kNoLimit));
    EXPECT_FALSE(decompress_block(garbage, kDeflate, kNoLimit));
    auto stored = compress_block(b.raw, b.level, b.type);
    ASSERT_TRUE(stored) << b.name << ": " << stored.error().to_string();
    const Bytes expected =
        b.type == kZstd ? fresh_zstd(b.raw, b.level) : fresh_deflate(b.raw, b.level);
    EXPECT_TRUE(*stored == expected) << b.name << ": " << stored->size() << " bytes stored, "
                                     << expected.size() << " from a fresh context";
    auto decoded = decompress_block(*stored, b.type, b.raw.size());
    ASSERT_TRUE(decoded) << b.name << ": " << decoded.error().to_string();
    EXPECT_TRUE(*decoded == b.raw) << b.name;
  }
}

TEST(ReusedCodecContexts, WriteWhatAFreshContextWritesForEveryKindOfBlock) {
  std::vector<Block> blocks = every_kind_of_block();
  expect_fresh_output(blocks);
  std::reverse(blocks.begin(), blocks.end());
  expect_fresh_output(blocks);
}

TEST(ReusedCodecContexts, ThreadsCodingAtOnceEachGetFreshOutput) {
  const std::vector<Block> blocks = every_kind_of_block();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&blocks, t] {
      std::vector<Block> mine = blocks;
      std::rotate(mine.begin(), mine.begin() + t * 5, mine.end());
      expect_fresh_output(mine);
    });
  }
  for (auto& t : threads) t.join();
}

// An inflate that stopped early (bytes after the stream, or an error) leaves
// nothing for the next one to trip over.
TEST(ReusedCodecContexts, ADeflateDecodeAfterAnUnfinishedOneStartsClean) {
  const Bytes raw = testing::typical_block(8192);
  const Bytes stored = fresh_deflate(raw, 6);
  Bytes trailing = stored;
  trailing.insert(trailing.end(), 100, 0xAB);
  const Bytes cut(stored.begin(), stored.begin() + static_cast<long>(stored.size() / 2));
  for (const Bytes& first : {trailing, cut}) {
    (void)decompress_block(first, kDeflate, kNoLimit);
    auto next = decompress_block(stored, kDeflate, raw.size());
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_TRUE(*next == raw);
  }
}

// A zstd payload whose output fits a small limit is decoded in one call; an
// unbounded one is streamed. Both must give the same bytes or the same error.
TEST(ZstdDecodePaths, WholeAndStreamedDecodingAgree) {
  const Bytes raw = testing::typical_block(64 * 1024);
  const Bytes frame = fresh_zstd(raw, 3);
  const Bytes small = fresh_zstd(testing::typical_block(300), 1);
  const auto joined = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto flipped = [&](std::size_t at) {
    Bytes out = frame;
    out.at(at) ^= 0x5A;
    return out;
  };
  Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 1, 2, 3};
  struct Case {
    std::string name;
    Bytes stored;
  };
  const std::vector<Case> cases = {
      {"one frame", frame},
      {"no frame at all", {}},
      {"two frames", joined({frame, small})},
      {"a skippable frame between two", joined({small, skippable, frame})},
      {"cut inside the header", Bytes(frame.begin(), frame.begin() + 3)},
      {"cut inside a block", Bytes(frame.begin(), frame.begin() + 100)},
      {"cut before the checksum", Bytes(frame.begin(), frame.end() - 4)},
      {"checksum damaged", flipped(frame.size() - 1)},
      {"block damaged", flipped(frame.size() / 2)},
      {"magic damaged", flipped(0)},
      {"bytes after the last frame", joined({frame, Bytes{1, 2}})},
  };
  for (const Case& c : cases) {
    auto whole = decompress_block(c.stored, kZstd, 1 << 20);
    auto streamed = decompress_block(c.stored, kZstd, kNoLimit);
    ASSERT_EQ(whole.has_value(), streamed.has_value()) << c.name;
    if (whole) {
      EXPECT_TRUE(*whole == *streamed) << c.name;
    } else {
      EXPECT_EQ(whole.error().to_string(), streamed.error().to_string()) << c.name;
    }
  }
}

TEST(ZstdDecodePaths, TheLimitHoldsExactlyOnBothPaths) {
  const Bytes raw = testing::typical_block(64 * 1024);
  const Bytes stored = fresh_zstd(raw, 3);
  for (std::size_t limit : {raw.size(), raw.size() + 1, std::size_t{20} << 20}) {
    auto r = decompress_block(stored, kZstd, limit);
    ASSERT_TRUE(r) << limit << ": " << r.error().to_string();
    EXPECT_TRUE(*r == raw) << limit;
  }
  auto over = decompress_block(stored, kZstd, raw.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "decompression error: zstd decode error: decoded size exceeds the limit of " +
                std::to_string(raw.size() - 1) + " bytes");
}

}  // namespace
}  // namespace kelvaran
