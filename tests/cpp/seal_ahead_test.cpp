#include "seal_ahead.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "support/sample_blocks.h"
#include "support/zstd_frames.h"
#include "util/byte_pool.h"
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
// block, offering each settled prefix.
void offer_as_written(SealAhead& ahead, const Bytes& block, std::uint8_t level, CompressType type,
                      std::size_t capacity = kCapacity) {
  const std::vector<std::size_t> starts = record_starts(block);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : block.size();
    ahead.offer(ByteSpan(block).first(end), starts[i], capacity, level, type);
  }
}

// The same, then sealed.
Bytes seal_as_written(SealAhead& ahead, const Bytes& block, std::uint8_t level, CompressType type,
                      std::size_t capacity = kCapacity) {
  offer_as_written(ahead, block, level, type, capacity);
  Result<PooledBytes> sealed = ahead.finish(block, level, type);
  EXPECT_TRUE(sealed) << sealed.error().to_string();
  return sealed ? Bytes(sealed->begin(), sealed->end()) : Bytes{};
}

Bytes decode(ByteSpan sealed, std::size_t raw_len) {
  Result<Bytes> raw = decompress_block(sealed, CompressType::Zstd, raw_len);
  EXPECT_TRUE(raw) << raw.error().to_string();
  return raw ? *raw : Bytes{};
}

struct SealedFrame {
  Bytes stored;
  Bytes stretch;  // what it decodes to
};

// The zstd frames of a sealed payload, in order.
std::vector<SealedFrame> frames_of(ByteSpan sealed, std::size_t raw_len) {
  std::vector<SealedFrame> frames;
  while (!sealed.empty()) {
    const std::size_t n = ZSTD_findFrameCompressedSize(sealed.data(), sealed.size());
    if (ZSTD_isError(n)) {
      ADD_FAILURE() << "not whole frames";
      break;
    }
    frames.push_back({Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n)),
                      decode(sealed.first(n), raw_len)});
    sealed = sealed.subspan(n);
  }
  return frames;
}

// A block compressed ahead as it fills seals to frames that decode to its
// payload, the same bytes on every run, no more than 3 % larger than one
// frame, each frame a compression of its stretch alone; a block that
// seals before it is full leaves a longer tail, which the seal compresses
// itself, as it does a tail too long for the room the block was offered
// with.
TEST(SealAhead, ABlockCompressedAheadAsItFillsSealsToFramesThatDecodeToIt) {
  struct Case {
    std::string name;
    Bytes block;
    std::uint8_t level;
    std::size_t capacity = kCapacity;
  };
  const std::vector<Case> cases = {
      {"full block, level 6", testing::typical_block(kCapacity - 64), 6},
      {"full block, level 1", testing::typical_block(kCapacity - 64), 1},
      {"sealed half full", testing::typical_block(kCapacity / 2), 3},
      {"too small for a stretch", testing::typical_block(8u << 10), 3},
      {"twice the capacity offered", testing::typical_block(kCapacity - 64), 6, kCapacity / 2},
  };
  const bool helpers = ThreadPool::process().helpers() > 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealAhead first;
    const Bytes sealed = seal_as_written(first, c.block, c.level, CompressType::Zstd, c.capacity);
    EXPECT_EQ(first.covered(), 0u) << "finish leaves nothing queued";
    EXPECT_EQ(decode(sealed, c.block.size()), c.block);
    SealAhead second;
    EXPECT_EQ(seal_as_written(second, c.block, c.level, CompressType::Zstd, c.capacity), sealed);
    // A stretch compressed ahead is searched as a longer input above the
    // fast levels; the tail behind the stretches is compressed as it is.
    const std::size_t searched_as = c.level > kSealAheadFastLevel ? kSealAheadSearchedAsBytes : 0;
    std::size_t searched_longer = 0;  // frames only the longer search makes
    for (const SealedFrame& frame : frames_of(sealed, c.block.size())) {
      Result<Bytes> alone = compress_block(frame.stretch, c.level, CompressType::Zstd);
      ASSERT_TRUE(alone);
      Bytes ahead(compress_bound(frame.stretch.size(), CompressType::Zstd));
      Result<std::size_t> n = compress_stretch_into(frame.stretch, c.level, searched_as, ahead);
      ASSERT_TRUE(n);
      ahead.resize(*n);
      EXPECT_TRUE(frame.stored == ahead || frame.stored == *alone);
      if (frame.stored == ahead && ahead != *alone) ++searched_longer;
    }
    if (c.capacity != kCapacity) continue;
    if (helpers && searched_as != 0) {
      EXPECT_GT(searched_longer, 0u);
    }

    Result<Bytes> one = compress_block(c.block, c.level, CompressType::Zstd);
    ASSERT_TRUE(one);
    EXPECT_LE(sealed.size(), one->size() + one->size() * 3 / 100);
    const std::size_t frames = *testing::zstd_frame_count(sealed);
    const std::size_t longest =
        c.level <= kSealAheadFastLevel ? kSealAheadFastStretchBytes : kSealAheadStretchBytes;
    if (!helpers || c.block.size() < longest) {
      EXPECT_EQ(frames, testing::expected_seal_frames(c.block.size()));
    } else {
      EXPECT_GT(frames, c.block.size() / longest / 2);
    }
  }
}

// Where a full block's stretches end: each at the first record start at
// least a stretch's length past the last, a stretch being half of the room
// left, from 4 to 15 KiB, or at the fast levels from 16 to 64 KiB (five),
// and the tail behind them, shorter than the shortest stretch.
TEST(SealAhead, AFullBlocksStretchesEndAtTheFirstRecordStartPastTheirLength) {
  if (ThreadPool::process().helpers() == 0) GTEST_SKIP() << "no helpers to compress ahead";
  struct Case {
    std::uint8_t level;
    std::size_t divisor, shortest, longest, frames;
  };
  const Case cases[] = {
      {6, 2, kSealAheadMinStretchBytes, kSealAheadStretchBytes, 19},
      {1, 2, kSealAheadFastMinStretchBytes, kSealAheadFastStretchBytes, 6},
  };
  const Bytes block = testing::typical_block(kCapacity - 64);
  const std::vector<std::size_t> starts = record_starts(block);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    SealAhead ahead;
    const Bytes sealed = seal_as_written(ahead, block, c.level, CompressType::Zstd);
    const std::vector<SealedFrame> frames = frames_of(sealed, block.size());
    ASSERT_EQ(frames.size(), c.frames);
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const std::size_t length = std::clamp((kCapacity - at) / c.divisor, c.shortest, c.longest);
      const auto end = std::lower_bound(starts.begin(), starts.end(), at + length);
      ASSERT_NE(end, starts.end());
      EXPECT_EQ(frames[i].stretch.size(), *end - at);
      at = *end;
    }
    EXPECT_EQ(frames.back().stretch.size(), block.size() - at);
    EXPECT_LT(frames.back().stretch.size(), c.shortest);
  }
}

// A writer that seals block after block copies and compresses into two
// buffers (the copies, the frames) that it takes off the byte pool for each
// block and gives back with the seal, so that from the second block on it
// touches no fresh memory, and a dataset between blocks holds none. A seal
// asked for the raw payload hands the copies' buffer over instead, holding
// the whole block; it goes back to the pool when its new owner lets go.
TEST(SealAhead, EachBlockTakesItsBuffersOffThePoolAndTheSealGivesThemBack) {
  if (ThreadPool::process().helpers() == 0) GTEST_SKIP() << "no helpers to compress ahead";
  const Bytes block = testing::typical_block(kCapacity - 64);
  for (const bool with_copy : {false, true}) {
    SCOPED_TRACE(with_copy ? "raw payload asked for" : "sealed form only");
    byte_pool_trim();
    SealAhead ahead;
    Bytes first;
    BytePoolStats after_first;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      offer_as_written(ahead, block, 6, CompressType::Zstd);
      ASSERT_GT(ahead.covered(), 0u);
      EXPECT_EQ(byte_pool_stats().free_buffers, 0u) << "the open block holds the buffers";
      PooledBytes copy;
      Result<PooledBytes> sealed =
          ahead.finish(block, 6, CompressType::Zstd, with_copy ? &copy : nullptr);
      ASSERT_TRUE(sealed) << sealed.error().to_string();
      const Bytes bytes(sealed->begin(), sealed->end());
      // The sealed form is the frames' buffer, which goes back once the
      // caller lets the sealed form go.
      EXPECT_EQ(byte_pool_stats().free_buffers, with_copy ? 0u : 1u);
      *sealed = PooledBytes();
      const BytePoolStats freed = byte_pool_stats();
      if (with_copy) {
        EXPECT_EQ(freed.free_buffers, 1u) << "the sealed form gives the frames' buffer back";
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), block.begin(), block.end()));
        copy = PooledBytes();
        EXPECT_EQ(byte_pool_stats().free_buffers, 2u) << "the copy goes back when let go";
      } else {
        EXPECT_EQ(freed.free_buffers, 2u) << "the seal and its sealed form give both back";
        EXPECT_TRUE(copy.empty());
      }
      if (round == 0) {
        first = bytes;
        after_first = byte_pool_stats();
      } else {
        EXPECT_EQ(bytes, first) << "recycled memory seals to the same bytes";
        EXPECT_EQ(byte_pool_stats().free_bytes, after_first.free_bytes);
      }
    }
  }
  byte_pool_trim();
}

// The tasks share the block's buffer with their owner: an owner that
// forgets its block, or goes, while helpers still compress its stretches
// leaves them the memory they work in, and the block its payload came from
// may go at once.
TEST(SealAheadConcurrency, TasksKeepTheirBufferWhenTheOwnerMovesOn) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto block = std::make_unique<Bytes>(testing::typical_block(kCapacity - 64));
    {
      SealAhead gone;
      offer_as_written(gone, *block, 6, CompressType::Zstd);
      SealAhead reset;
      offer_as_written(reset, *block, 6, CompressType::Zstd);
      reset.reset();
      block->assign(block->size(), 0xee);
      block.reset();
    }
    const Bytes next = testing::typical_block(kCapacity / 2 + 4 * round);
    SealAhead ahead;
    EXPECT_EQ(decode(seal_as_written(ahead, next, 6, CompressType::Zstd), next.size()), next);
  }
}

// The seal never trusts a frame over the payload it seals: a settled
// stretch changed after it was queued (which no writer does) is compressed
// again, as is the last record, which a correction may change; the raw
// payload it hands over is the payload sealed, not the stale copy.
TEST(SealAhead, TheSealCompressesAgainWhatChangedSinceItWasQueued) {
  if (ThreadPool::process().helpers() == 0) GTEST_SKIP() << "no helpers to compress ahead";
  struct Case {
    std::string name;
    std::size_t changed_at;  // from the end of the block when `from_end`
    bool from_end;
  };
  const std::vector<Case> cases = {
      {"first byte of the first stretch", 0, false},
      {"inside a later stretch", 6 * kSealAheadStretchBytes + 5, false},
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
    PooledBytes copy;
    Result<PooledBytes> sealed = ahead.finish(block, 6, CompressType::Zstd, &copy);
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    EXPECT_EQ(decode(sealed->span(), block.size()), block);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), block.begin(), block.end()));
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
  Result<PooledBytes> after_reset = reset.finish(block, 6, CompressType::Zstd);
  Result<Bytes> plain = compress_sealed_block(block, 6, CompressType::Zstd);
  ASSERT_TRUE(after_reset && plain);
  EXPECT_EQ(Bytes(after_reset->begin(), after_reset->end()), *plain);
}

}  // namespace
}  // namespace kelvaran
