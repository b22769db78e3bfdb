// The decode path's recycled buffers: reuse by size class, the free list's
// cap, and decodes into them that give the plain decode's bytes and errors.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec.h"
#include "support/dataset_fixture.h"
#include "support/sample_blocks.h"
#include "util/byte_pool.h"
#include "util/fault.h"

namespace kelvaran {
namespace {

using testing::noise;
using testing::value_or_throw;

TEST(BytePoolTest, ReleasedBuffersServeTheNextRequestOfTheirClass) {
  byte_pool_trim();
  const std::uint8_t* first = nullptr;
  {
    PooledBytes a = PooledBytes::with_capacity(200'000);
    EXPECT_FALSE(a.recycled());
    EXPECT_GE(a.capacity(), 200'000u);
    EXPECT_EQ(a.capacity() % kPooledSizeStep, 0u);
    EXPECT_EQ(a.size(), 0u);
    first = a.data();
  }
  EXPECT_EQ(byte_pool_stats().free_buffers, 1u);
  // A request a few bytes off lands in the same memory.
  PooledBytes b = PooledBytes::with_capacity(199'990);
  EXPECT_TRUE(b.recycled());
  EXPECT_EQ(b.data(), first);
  EXPECT_EQ(byte_pool_stats().free_buffers, 0u);
  // One far larger does not take a small buffer, nor a small one a large buffer.
  {
    PooledBytes big = PooledBytes::with_capacity(4u << 20);
    EXPECT_FALSE(big.recycled());
  }
  PooledBytes small = PooledBytes::with_capacity(100'000);
  EXPECT_FALSE(small.recycled());
  // Small buffers are left to the allocator.
  { PooledBytes tiny = PooledBytes::with_capacity(100); }
  EXPECT_EQ(byte_pool_stats().free_buffers, 1u);
  byte_pool_trim();
  EXPECT_EQ(byte_pool_stats().free_bytes, 0u);
}

TEST(BytePoolTest, TheFreeListStaysUnderItsCapAndContentsSurviveMoves) {
  byte_pool_trim();
  {
    std::vector<PooledBytes> many;
    for (std::size_t i = 0; i < kPoolMaxFreeBytes / (256u << 10) + 8; ++i) {
      many.push_back(PooledBytes::with_capacity(256u << 10));
    }
  }
  EXPECT_LE(byte_pool_stats().free_bytes, kPoolMaxFreeBytes);
  EXPECT_GT(byte_pool_stats().free_bytes, kPoolMaxFreeBytes / 2);

  const Bytes source = noise(70'000);
  PooledBytes copy = PooledBytes::copy_of(source);
  PooledBytes moved = std::move(copy);
  EXPECT_EQ(copy.size(), 0u);  // NOLINT: the moved-from state is part of the contract
  EXPECT_EQ(Bytes(moved.span().begin(), moved.span().end()), source);
  EXPECT_THROW(moved.set_size(moved.capacity() + 1), InternalFault);
  byte_pool_trim();
}

constexpr std::uint8_t kZstd = static_cast<std::uint8_t>(CompressType::Zstd);
constexpr std::uint8_t kDeflate = static_cast<std::uint8_t>(CompressType::Deflate);

// The pooled decode gives what the plain one gives, bytes and errors, in
// fresh and in recycled (dirty) memory alike.
TEST(PooledDecodeTest, MatchesThePlainDecodeForEveryOutcome) {
  const Bytes typical = testing::typical_block();
  const Bytes random = noise(300'000, 9);
  struct Case {
    std::string name;
    std::uint8_t type;
    Bytes stored;
    std::size_t max_output;
  };
  std::vector<Case> cases;
  for (const std::uint8_t type : {kZstd, kDeflate}) {
    const std::string codec = type == kZstd ? "zstd " : "deflate ";
    const Bytes stored = value_or_throw(compress_block(typical, 3, type), "compress");
    cases.push_back({codec + "typical, exact limit", type, stored, typical.size()});
    cases.push_back({codec + "typical, roomy limit", type, stored, typical.size() + 70'000});
    cases.push_back({codec + "typical, limit one short", type, stored, typical.size() - 1});
    cases.push_back({codec + "empty", type, value_or_throw(compress_block({}, 3, type), "c"), 0});
    cases.push_back({codec + "incompressible", type,
                     value_or_throw(compress_block(random, 3, type), "c"), random.size()});
    Bytes cut = stored;
    cut.resize(cut.size() / 2);
    cases.push_back({codec + "cut short", type, cut, typical.size()});
    Bytes flipped = stored;
    flipped[flipped.size() / 2] ^= 0x5a;
    cases.push_back({codec + "damaged", type, flipped, typical.size()});
  }
  // Two zstd frames back to back decode as their contents concatenated.
  Bytes frames = value_or_throw(compress_block(ByteSpan(typical).first(100'000), 3, kZstd), "c");
  const Bytes second =
      value_or_throw(compress_block(ByteSpan(typical).subspan(100'000), 3, kZstd), "c");
  frames.insert(frames.end(), second.begin(), second.end());
  cases.push_back({"zstd two frames", kZstd, frames, typical.size()});
  cases.push_back({"unknown type", 9, frames, typical.size()});

  for (int round = 0; round < 2; ++round) {
    // The second round runs on memory the first one dirtied and released.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (round == 0 ? "" : ", recycled"));
      const Result<Bytes> plain = decompress_block(c.stored, c.type, c.max_output);
      const Result<PooledBytes> pooled = decompress_block_pooled(c.stored, c.type, c.max_output);
      ASSERT_EQ(plain.has_value(), pooled.has_value());
      if (plain) {
        EXPECT_EQ(Bytes(pooled->span().begin(), pooled->span().end()), *plain);
      } else {
        EXPECT_EQ(pooled.error().to_string(), plain.error().to_string());
      }
    }
  }
}

}  // namespace
}  // namespace kelvaran
