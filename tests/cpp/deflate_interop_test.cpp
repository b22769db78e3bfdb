// DEFLATE blocks are coded by one library and must stay plain raw DEFLATE:
// what the engine writes decodes with zlib's raw inflate, what zlib writes
// decodes here, and a stream the engine refuses is refused with zlib's
// status texts and the exact output cap.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <thread>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "codec.h"
#include "support/sample_blocks.h"

namespace kelvaran {
namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// zlib on its own: one raw stream at `level`, and a one-shot raw inflate into
// a buffer one byte larger than expected (so an overlong result shows).
Bytes zlib_deflate(ByteSpan raw, int level) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&zs, raw.size()));
  zs.next_in = const_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct Inflated {
  int rc = Z_OK;
  Bytes out;
};
Inflated zlib_inflate(ByteSpan stored, std::size_t expected) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  Inflated r;
  r.out.resize(expected + 1);
  zs.next_in = const_cast<Bytef*>(stored.data());
  zs.avail_in = static_cast<uInt>(stored.size());
  zs.next_out = r.out.data();
  zs.avail_out = static_cast<uInt>(r.out.size());
  r.rc = inflate(&zs, Z_FINISH);
  r.out.resize(zs.total_out);
  inflateEnd(&zs);
  return r;
}

Bytes deflate_or_die(ByteSpan raw) {
  auto r = compress_block(raw, 6, CompressType::Deflate);
  if (!r) ADD_FAILURE() << r.error().to_string();
  return r ? *r : Bytes{};
}

struct Input {
  std::string name;
  Bytes raw;
};
std::vector<Input> inputs() {
  Bytes oversized = testing::typical_block(3 * testing::kTypicalBlockBytes);
  return {{"empty", {}},
          {"one byte", {0x42}},
          {"typical quarter block", testing::typical_block(testing::kTypicalBlockBytes / 4)},
          {"incompressible", random_bytes(testing::kTypicalBlockBytes, 5)},
          {"longer than a shared block", std::move(oversized)}};
}

TEST(DeflateInterop, EveryLevelDecodesWithZlibAndZlibStreamsDecodeHere) {
  for (const Input& in : inputs()) {
    // 0 stores only; levels past the range clamp to the highest.
    for (int level : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 200}) {
      SCOPED_TRACE(in.name + ", level " + std::to_string(level));
      auto ours = compress_block(in.raw, static_cast<std::uint8_t>(level), CompressType::Deflate);
      ASSERT_TRUE(ours) << ours.error().to_string();
      const Inflated by_zlib = zlib_inflate(*ours, in.raw.size());
      EXPECT_EQ(by_zlib.rc, Z_STREAM_END);
      EXPECT_TRUE(by_zlib.out == in.raw);
      auto back = decompress_block(*ours, CompressType::Deflate, in.raw.size());
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_TRUE(*back == in.raw);

      const Bytes theirs = zlib_deflate(in.raw, std::min(level, 9));
      for (std::size_t limit : {in.raw.size(), kNoLimit}) {
        auto decoded = decompress_block(theirs, CompressType::Deflate, limit);
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_TRUE(*decoded == in.raw);
      }
    }
  }
}

TEST(DeflateInterop, OutputCapIsExactOnBothDecodePaths) {
  const Bytes raw = testing::typical_block(10'000);
  const Bytes stored = deflate_or_die(raw);
  // Up to 16 MiB the stream is decoded in one call; an unbounded limit
  // streams. Both keep the same cap and the same text.
  auto at_cap = decompress_block(stored, CompressType::Deflate, raw.size());
  ASSERT_TRUE(at_cap) << at_cap.error().to_string();
  EXPECT_TRUE(*at_cap == raw);
  auto roomy = decompress_block(stored, CompressType::Deflate, 64u << 20);
  ASSERT_TRUE(roomy) << roomy.error().to_string();
  EXPECT_TRUE(*roomy == raw);

  auto over = decompress_block(stored, CompressType::Deflate, raw.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::Decompression);
  EXPECT_EQ(
      over.error().message(),
      fmt::format("deflate inflate error: output limit: more than {} bytes ({} bytes decoded)",
                  raw.size() - 1, raw.size()));
  auto none = decompress_block(stored, CompressType::Deflate, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "deflate inflate error: output limit: more than 0 bytes (1 bytes decoded)");
}

TEST(DeflateInterop, RefusedStreamsKeepZlibsTexts) {
  const Bytes raw = testing::typical_block(10'000);
  const Bytes stored = deflate_or_die(raw);
  struct Case {
    std::string name;
    Bytes stored;
    std::string prefix;  // of the message
  };
  Bytes wrong_type = stored;
  wrong_type[0] = 0x07;  // final block of the reserved type 3
  const std::vector<Case> cases = {
      {"empty", {}, "deflate inflate error: Z_BUF_ERROR: stream ends before its final block (0"},
      {"cut to one byte", Bytes(stored.begin(), stored.begin() + 1),
       "deflate inflate error: Z_BUF_ERROR: stream ends before its final block"},
      {"cut in the middle", Bytes(stored.begin(), stored.begin() + stored.size() / 2),
       "deflate inflate error: Z_BUF_ERROR: stream ends before its final block"},
      {"cut by one byte", Bytes(stored.begin(), stored.end() - 1),
       "deflate inflate error: Z_BUF_ERROR: stream ends before its final block"},
      {"reserved block type", wrong_type,
       "deflate inflate error: Z_DATA_ERROR: invalid block type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t limit : {raw.size(), kNoLimit}) {
      auto r = decompress_block(c.stored, CompressType::Deflate, limit);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Decompression);
      EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    }
  }
  // Bytes after the final block are not looked at.
  Bytes trailing = stored;
  trailing.insert(trailing.end(), 50, 0xFF);
  auto r = decompress_block(trailing, CompressType::Deflate, raw.size());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r == raw);
}

// What a compressor allocated for this one call writes.
Bytes fresh_libdeflate(ByteSpan raw, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  EXPECT_NE(c, nullptr);
  Bytes out(libdeflate_deflate_compress_bound(c, raw.size()));
  out.resize(libdeflate_deflate_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// The thread keeps its compressors between calls; switching levels, and
// coding on two threads at once, still writes what a fresh one writes.
TEST(DeflateInterop, KeptCompressorsWriteWhatFreshOnesWrite) {
  const std::vector<Input> all = inputs();
  const auto sweep = [&all](int turn) {
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 10; ++i) {
        const int level = (i * 7 + turn + round * 3) % 10;
        const Input& in = all[static_cast<std::size_t>(i + turn) % all.size()];
        auto ours = compress_block(in.raw, static_cast<std::uint8_t>(level), CompressType::Deflate);
        ASSERT_TRUE(ours) << ours.error().to_string();
        EXPECT_TRUE(*ours == fresh_libdeflate(in.raw, level)) << in.name << ", level " << level;
        // A refused decode in between leaves nothing behind either.
        EXPECT_FALSE(decompress_block(Bytes(64, 0xFF), CompressType::Deflate, 1000));
      }
    }
  };
  sweep(0);
  std::thread other(sweep, 1);
  sweep(2);
  other.join();
}

}  // namespace
}  // namespace kelvaran
