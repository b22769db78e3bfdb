#include "seal_ahead.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "codec.h"
#include "support/sample_blocks.h"
#include "support/zstd_frames.h"
#include "util/thread_pool.h"

namespace kelvaran {
namespace {

constexpr std::size_t kCapacity = 256u << 10;

// The record starts of a block made by typical_block: each record is a u32
// length, an 8-byte timestamp and the data padded to 4.
std::vector<std::size_t> record_starts(ByteSpan block) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < block.size();) {
    starts.push_back(at);
    const std::size_t len = block[at] | (block[at + 1] << 8) | (block[at + 2] << 16);
    at += (12 + len + 3) & ~std::size_t{3};
  }
  return starts;
}

// The block filled record by record, as a data segment fills its open
// block, offering each settled prefix; then sealed.
Bytes seal_as_written(SealAhead& ahead, const Bytes& block, std::uint8_t level, CompressType type) {
  const std::vector<std::size_t> starts = record_starts(block);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : block.size();
    ahead.offer(ByteSpan(block).first(end), starts[i], kCapacity, level, type);
  }
  Result<Bytes> sealed = ahead.finish(block, level, type);
  EXPECT_TRUE(sealed) << sealed.error().to_string();
  return sealed ? *sealed : Bytes{};
}

Bytes decode(ByteSpan sealed, std::size_t raw_len) {
  Result<Bytes> raw = decompress_block(sealed, CompressType::Zstd, raw_len);
  EXPECT_TRUE(raw) << raw.error().to_string();
  return raw ? *raw : Bytes{};
}

// A block compressed ahead as it fills seals to frames that decode to its
// payload, the same bytes on every run, no more than 3 % larger than one
// frame; a block that seals before it is full leaves a longer tail, which
// the seal compresses itself.
TEST(SealAhead, ABlockCompressedAheadAsItFillsSealsToFramesThatDecodeToIt) {
  struct Case {
    std::string name;
    Bytes block;
    std::uint8_t level;
  };
  const std::vector<Case> cases = {
      {"full block, level 6", testing::typical_block(kCapacity - 64), 6},
      {"full block, level 1", testing::typical_block(kCapacity - 64), 1},
      {"sealed half full", testing::typical_block(kCapacity / 2), 3},
      {"too small for a stretch", testing::typical_block(8u << 10), 3},
  };
  const bool helpers = ThreadPool::process().helpers() > 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealAhead first;
    const Bytes sealed = seal_as_written(first, c.block, c.level, CompressType::Zstd);
    EXPECT_EQ(first.covered(), 0u) << "finish leaves nothing queued";
    EXPECT_EQ(decode(sealed, c.block.size()), c.block);
    SealAhead second;
    EXPECT_EQ(seal_as_written(second, c.block, c.level, CompressType::Zstd), sealed);

    Result<Bytes> one = compress_block(c.block, c.level, CompressType::Zstd);
    ASSERT_TRUE(one);
    EXPECT_LE(sealed.size(), one->size() + one->size() * 3 / 100);
    const std::size_t frames = *testing::zstd_frame_count(sealed);
    if (!helpers || c.block.size() < kSealAheadFrameBytes) {
      EXPECT_EQ(frames, testing::expected_seal_frames(c.block.size()));
    } else {
      EXPECT_GT(frames, c.block.size() / kSealAheadFrameBytes / 2);
    }
  }
}

// The seal never trusts a frame over the payload it seals: a settled
// stretch changed after it was queued (which no writer does) is compressed
// again, as is the last record, which a correction may change.
TEST(SealAhead, TheSealCompressesAgainWhatChangedSinceItWasQueued) {
  if (ThreadPool::process().helpers() == 0) GTEST_SKIP() << "no helpers to compress ahead";
  struct Case {
    std::string name;
    std::size_t changed_at;  // from the end of the block when `from_end`
    bool from_end;
  };
  const std::vector<Case> cases = {
      {"first byte of the first stretch", 0, false},
      {"inside a later stretch", 3 * kSealAheadFrameBytes + 5, false},
      {"the last record", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block = testing::typical_block(kCapacity - 64);
    const std::vector<std::size_t> starts = record_starts(block);
    SealAhead ahead;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : block.size();
      ahead.offer(ByteSpan(block).first(end), starts[i], kCapacity, 6, CompressType::Zstd);
    }
    ASSERT_GT(ahead.covered(), c.changed_at);
    block[c.from_end ? block.size() - c.changed_at : c.changed_at] ^= 0x5a;
    Result<Bytes> sealed = ahead.finish(block, 6, CompressType::Zstd);
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    EXPECT_EQ(decode(*sealed, block.size()), block);
  }
}

// Only zstd blocks are compressed ahead (a DEFLATE payload is one stream by
// the format), and what reset() forgets the seal does not use.
TEST(SealAhead, DeflateAndAResetBlockSealAsTheWholeBlockWould) {
  const Bytes block = testing::typical_block(kCapacity - 64);
  SealAhead deflate;
  const Bytes sealed = seal_as_written(deflate, block, 6, CompressType::Deflate);
  Result<Bytes> whole = compress_block(block, 6, CompressType::Deflate);
  ASSERT_TRUE(whole);
  EXPECT_EQ(sealed, *whole);

  SealAhead reset;
  const std::vector<std::size_t> starts = record_starts(block);
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    reset.offer(ByteSpan(block).first(starts[i + 1]), starts[i], kCapacity, 6, CompressType::Zstd);
  }
  reset.reset();
  EXPECT_EQ(reset.covered(), 0u);
  Result<Bytes> after_reset = reset.finish(block, 6, CompressType::Zstd);
  Result<Bytes> plain = compress_sealed_block(block, 6, CompressType::Zstd);
  ASSERT_TRUE(after_reset && plain);
  EXPECT_EQ(*after_reset, *plain);
}

}  // namespace
}  // namespace kelvaran
