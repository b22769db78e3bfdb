#include "codec.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams and ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/sample_blocks.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace kelvaran {
namespace {

using testing::typical_block;

constexpr std::uint8_t kZstd = static_cast<std::uint8_t>(CompressType::Zstd);
constexpr std::uint8_t kDeflate = static_cast<std::uint8_t>(CompressType::Deflate);
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
constexpr std::uint8_t kLevel = 6;

Bytes random_bytes(std::size_t n, std::uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes compress_or_die(ByteSpan raw, std::uint8_t level, std::uint8_t type) {
  auto r = compress_block(raw, level, type);
  if (!r) ADD_FAILURE() << r.error().to_string();
  return r ? *r : Bytes{};
}

std::string codec_name(const ::testing::TestParamInfo<std::uint8_t>& info) {
  return info.param == kZstd ? "Zstd" : "Deflate";
}

class BothCodecs : public ::testing::TestWithParam<std::uint8_t> {};
INSTANTIATE_TEST_SUITE_P(Codecs, BothCodecs, ::testing::Values(kZstd, kDeflate), codec_name);

TEST_P(BothCodecs, RoundTripsEmptySmallTypicalAndIncompressibleInput) {
  const std::vector<Bytes> inputs = {
      {},
      text_bytes("hello, block"),
      typical_block(),
      random_bytes(1 << 20),
  };
  for (std::uint8_t level : {std::uint8_t{0}, kLevel}) {
    for (const Bytes& raw : inputs) {
      Bytes stored = compress_or_die(raw, level, GetParam());
      auto decoded = decompress_block(stored, GetParam(), raw.size());
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      EXPECT_EQ(*decoded, raw) << "level " << int(level) << ", size " << raw.size();
    }
  }
}

TEST_P(BothCodecs, CompressesTypicalRecordsToAFractionOfTheirSize) {
  const Bytes raw = typical_block();
  EXPECT_LT(compress_or_die(raw, kLevel, GetParam()).size(), raw.size() / 2);
}

TEST_P(BothCodecs, OutputAtTheLimitDecodesAndOneByteOverFails) {
  const Bytes raw = typical_block(4096);
  const Bytes stored = compress_or_die(raw, kLevel, GetParam());
  auto exact = decompress_block(stored, GetParam(), raw.size());
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ(*exact, raw);

  for (std::size_t cap : {raw.size() - 1, std::size_t{0}}) {
    auto over = decompress_block(stored, GetParam(), cap);
    ASSERT_FALSE(over) << "cap " << cap;
    EXPECT_EQ(over.error().kind(), ErrorKind::Decompression);
  }
}

TEST_P(BothCodecs, HighlyCompressedPayloadCannotDecodePastTheLimit) {
  // 64 MiB of zeros stores in a few KiB; a corrupt block header must not let
  // it expand in memory beyond what the caller allowed.
  const Bytes stored = compress_or_die(Bytes(64 << 20, 0), kLevel, GetParam());
  ASSERT_LT(stored.size(), std::size_t{1} << 20);
  auto r = decompress_block(stored, GetParam(), 256 * 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Decompression);
}

TEST_P(BothCodecs, EveryTruncationFailsAsDecompression) {
  const Bytes stored = compress_or_die(typical_block(2048), kLevel, GetParam());
  // A zstd payload cut to nothing holds no frame at all and decodes to
  // nothing; every other cut ends inside the frame or stream.
  for (std::size_t len = 1; len < stored.size(); ++len) {
    auto r = decompress_block(ByteSpan(stored).first(len), GetParam(), kNoLimit);
    ASSERT_FALSE(r) << "cut to " << len << " bytes";
    EXPECT_EQ(r.error().kind(), ErrorKind::Decompression);
    if (GetParam() == kDeflate) {
      EXPECT_NE(r.error().message().find(" inflate error: "), std::string::npos);
    }
  }
}

TEST(CompressType, UnknownTypeIsRefusedBothWays) {
  const Bytes raw = text_bytes("x");
  for (std::uint8_t type : {std::uint8_t{2}, std::uint8_t{255}}) {
    auto c = compress_block(raw, kLevel, type);
    auto d = decompress_block(raw, type, kNoLimit);
    ASSERT_FALSE(c);
    ASSERT_FALSE(d);
    const std::string expected = fmt::format("invalid data: unknown compress_type {}", type);
    EXPECT_EQ(c.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(c.error().to_string(), expected);
    EXPECT_EQ(d.error().to_string(), expected);
  }
}

TEST(CompressType, ValidationAcceptsZstdAndDeflateOnly) {
  EXPECT_TRUE(validate_compress_type(0));
  EXPECT_TRUE(validate_compress_type(1));
  auto bad = validate_compress_type(2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid data: unknown compress_type 2");
}

// The zstd frame header descriptor sits right after the 4-byte magic.
constexpr std::size_t kZstdDescriptorOffset = 4;
constexpr std::uint8_t kZstdContentSizeFlagMask = 0xC0;
constexpr std::uint8_t kZstdSingleSegmentBit = 0x20;
constexpr std::uint8_t kZstdChecksumBit = 0x04;

TEST(ZstdFrame, IsOneFrameWithChecksumAndNoContentSize) {
  for (const Bytes& raw : {Bytes{}, text_bytes("small"), typical_block()}) {
    const Bytes stored = compress_or_die(raw, kLevel, kZstd);
    ASSERT_GT(stored.size(), kZstdDescriptorOffset);
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
    const std::uint8_t descriptor = stored[kZstdDescriptorOffset];
    EXPECT_EQ(descriptor & kZstdContentSizeFlagMask, 0) << "size " << raw.size();
    EXPECT_EQ(descriptor & kZstdSingleSegmentBit, 0) << "size " << raw.size();
    EXPECT_NE(descriptor & kZstdChecksumBit, 0) << "size " << raw.size();
    EXPECT_EQ(ZSTD_getFrameContentSize(stored.data(), stored.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(stored.data(), stored.size()), stored.size());
  }
}

TEST(ZstdFrame, LevelsClampToTheLibraryRange) {
  // Setting a context up at the strongest level and compressing with it
  // takes seconds whatever the input, so the clamp is read back from the
  // context the blocks are set up with. One level above the maximum and the
  // largest byte are the ones a narrowing cast would turn into fast levels.
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ASSERT_NE(cctx, nullptr);
  struct Case {
    std::uint8_t level;
    int effective;
  };
  for (const Case c : {Case{0, ZSTD_CLEVEL_DEFAULT}, Case{1, 1}, Case{kLevel, kLevel},
                       Case{kZstdMaxLevel, ZSTD_maxCLevel()},
                       Case{kZstdMaxLevel + 1, ZSTD_maxCLevel()}, Case{255, ZSTD_maxCLevel()}}) {
    ASSERT_TRUE(zstd_set_block_parameters(cctx.get(), c.level));
    int effective = 0;
    ASSERT_FALSE(
        ZSTD_isError(ZSTD_CCtx_getParameter(cctx.get(), ZSTD_c_compressionLevel, &effective)));
    EXPECT_EQ(effective, c.effective) << "level " << int(c.level);
    int checksum = 0;
    ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_getParameter(cctx.get(), ZSTD_c_checksumFlag, &checksum)));
    EXPECT_EQ(checksum, 1) << "level " << int(c.level);
  }

  // The blocks are coded at the level they are given.
  const Bytes raw = typical_block(4 * 1024);
  const Bytes at_default = compress_or_die(raw, ZSTD_CLEVEL_DEFAULT, kZstd);
  EXPECT_EQ(compress_or_die(raw, 0, kZstd), at_default);
  EXPECT_NE(compress_or_die(raw, 1, kZstd), at_default);

  // What the strongest level writes decodes: a frame with its window, which
  // the decoder has to accept, made with a quick strategy.
  const ZSTD_compressionParameters strongest =
      ZSTD_getCParams(ZSTD_maxCLevel(), ZSTD_CONTENTSIZE_UNKNOWN, 0);
  ASSERT_TRUE(zstd_set_block_parameters(cctx.get(), 1));
  ASSERT_FALSE(
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, int(strongest.windowLog))));
  ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0)));
  Bytes wide(ZSTD_compressBound(raw.size()));
  ZSTD_outBuffer out{wide.data(), wide.size(), 0};
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  // Ending the stream in the first call would size the window to the input.
  ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_continue)));
  ASSERT_EQ(ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end), 0u);
  wide.resize(out.pos);
  ZSTD_frameHeader header{};
  ASSERT_EQ(ZSTD_getFrameHeader(&header, wide.data(), wide.size()), 0u);
  EXPECT_EQ(header.windowSize, std::uint64_t{1} << strongest.windowLog);
  auto decoded = decompress_block(wide, kZstd, raw.size());
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, raw);
}

// The seal's split form: each frame has the format's properties (content
// checksum, no content size) and holds its stretch of the block in order;
// blocks too small to split, and DEFLATE (one stream by the format), are
// what compress_block writes. The payload stays within 3 % of one frame's.
TEST(SealedBlockFrames, EachFrameKeepsTheFrameFormatAndHoldsItsStretchInOrder) {
  struct Case {
    std::string name;
    Bytes raw;
    std::uint8_t level;
  };
  const std::vector<Case> cases = {
      {"full typical block, level 6", typical_block(), 6},
      {"full typical block, level 1", typical_block(), 1},
      {"just large enough to split", typical_block(2 * kMinSealFrameBytes), 3},
      {"just too small to split", typical_block(2 * kMinSealFrameBytes - 4), 3},
      {"incompressible full block", random_bytes(256 * 1024, 5), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> stored = compress_sealed_block(c.raw, c.level, CompressType::Zstd);
    ASSERT_TRUE(stored) << stored.error().to_string();
    const std::size_t frames = testing::expected_seal_frames(c.raw.size());
    ASSERT_EQ(testing::zstd_frame_count(*stored), frames);
    if (frames == 1) {
      EXPECT_EQ(*stored, compress_or_die(c.raw, c.level, kZstd));
    }
    ByteSpan rest(*stored);
    Bytes joined;
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t n = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
      ZSTD_frameHeader header{};
      ASSERT_EQ(ZSTD_getFrameHeader(&header, rest.data(), n), 0u);
      EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN) << "frame " << f;
      EXPECT_EQ(header.checksumFlag, 1u) << "frame " << f;
      auto part = decompress_block(rest.first(n), kZstd, c.raw.size());
      ASSERT_TRUE(part) << part.error().to_string();
      EXPECT_EQ(Bytes(rest.begin(), rest.begin() + n), compress_or_die(*part, c.level, kZstd))
          << "frame " << f << " is what compress_block makes of its stretch";
      // Equal stretches: only the last may be shorter.
      if (f + 1 < frames) {
        EXPECT_EQ(part->size(), (c.raw.size() + frames - 1) / frames);
      }
      joined.insert(joined.end(), part->begin(), part->end());
      rest = rest.subspan(n);
    }
    EXPECT_EQ(joined, c.raw);
    auto decoded = decompress_block(*stored, kZstd, c.raw.size());
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.raw);
    const std::size_t one_frame = compress_or_die(c.raw, c.level, kZstd).size();
    EXPECT_LE(stored->size(), one_frame + one_frame * 3 / 100);
  }
  const Bytes raw = typical_block();
  auto deflate = compress_sealed_block(raw, kLevel, CompressType::Deflate);
  ASSERT_TRUE(deflate) << deflate.error().to_string();
  EXPECT_EQ(*deflate, compress_or_die(raw, kLevel, kDeflate));
}

// The forms that write into the caller's buffer write the bytes the forms
// with buffers of their own return, whatever the buffer held before, and
// stop at the bound: a buffer one byte short is refused untouched.
TEST(CompressInto, WritesWhatTheOwnBufferFormsReturnAndNeedsTheBound) {
  struct Case {
    std::string name;
    Bytes raw;
    CompressType type;
  };
  const std::vector<Case> cases = {
      {"empty zstd", {}, CompressType::Zstd},
      {"small zstd", text_bytes("hello, block"), CompressType::Zstd},
      {"full typical block, zstd", typical_block(), CompressType::Zstd},
      {"incompressible block, zstd", random_bytes(256 * 1024, 3), CompressType::Zstd},
      {"full typical block, deflate", typical_block(), CompressType::Deflate},
      {"incompressible block, deflate", random_bytes(256 * 1024, 3), CompressType::Deflate},
  };
  constexpr std::uint8_t kDirty = 0xa5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Form {
      std::string name;
      std::size_t bound;
      Result<Bytes> whole;
      std::function<Result<std::size_t>(MutByteSpan)> into;
    };
    const std::vector<Form> forms = {
        {"block", compress_bound(c.raw.size(), c.type), compress_block(c.raw, kLevel, c.type),
         [&](MutByteSpan out) { return compress_block_into(c.raw, kLevel, c.type, out); }},
        {"sealed block", sealed_block_bound(c.raw.size(), c.type),
         compress_sealed_block(c.raw, kLevel, c.type),
         [&](MutByteSpan out) { return compress_sealed_block_into(c.raw, kLevel, c.type, out); }},
    };
    for (const Form& form : forms) {
      SCOPED_TRACE(form.name);
      ASSERT_TRUE(form.whole) << form.whole.error().to_string();
      Bytes out(form.bound, kDirty);
      Result<std::size_t> n = form.into(out);
      ASSERT_TRUE(n) << n.error().to_string();
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), *form.whole);

      Bytes short_by_one(form.bound, kDirty);
      Result<std::size_t> refused = form.into(MutByteSpan(short_by_one).first(form.bound - 1));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), ErrorKind::Compression);
      EXPECT_EQ(short_by_one, Bytes(form.bound, kDirty));
    }
  }
}

// A stretch searched as a longer input is still one frame of the stored
// format that decodes to the stretch; searched as no longer an input than
// itself it is the frame compress_block makes; the search it sets is its
// own, so the next frame the thread compresses is what it would have been.
TEST(CompressStretch, IsOneFrameOfItsStretchAndLeavesTheThreadsContextAsItWas) {
  const Bytes block = typical_block();
  const ByteSpan stretch = ByteSpan(block).first(12u << 10);
  const Bytes plain = compress_or_die(stretch, kLevel, kZstd);
  const std::size_t bound = compress_bound(stretch.size(), CompressType::Zstd);
  struct Case {
    std::string name;
    std::size_t searched_as;
    bool same_as_plain;
  };
  const std::vector<Case> cases = {
      {"searched as itself", 0, true},
      {"searched as a shorter input", 4u << 10, true},
      {"searched as 32 KiB", 32u << 10, false},
      {"searched as a whole block", 256u << 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(bound);
    Result<std::size_t> n = compress_stretch_into(stretch, kLevel, c.searched_as, out);
    ASSERT_TRUE(n) << n.error().to_string();
    out.resize(*n);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(out.data(), out.size()), out.size());
    EXPECT_EQ(out[kZstdDescriptorOffset] & kZstdContentSizeFlagMask, 0);
    EXPECT_NE(out[kZstdDescriptorOffset] & kZstdChecksumBit, 0);
    auto decoded = decompress_block(out, kZstd, stretch.size());
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), stretch.begin(), stretch.end()));
    EXPECT_EQ(out == plain, c.same_as_plain);
    EXPECT_EQ(compress_or_die(stretch, kLevel, kZstd), plain) << "the search stayed set";

    Bytes short_by_one(bound - 1);
    Result<std::size_t> refused =
        compress_stretch_into(stretch, kLevel, c.searched_as, short_by_one);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Compression);
  }
}

TEST(DeflateStream, LevelsClampToNine) {
  const Bytes raw = typical_block(64 * 1024);
  const Bytes at_max = compress_or_die(raw, kDeflateMaxLevel, kDeflate);
  EXPECT_EQ(compress_or_die(raw, 12, kDeflate), at_max);
  EXPECT_EQ(compress_or_die(raw, 255, kDeflate), at_max);
  EXPECT_NE(compress_or_die(raw, 1, kDeflate), at_max);
  // Level 0 stores the bytes without compressing them.
  EXPECT_GT(compress_or_die(raw, 0, kDeflate).size(), raw.size());
}

TEST(ZstdFrame, ConcatenatedFramesDecodeToConcatenatedContent) {
  // Frames larger than the decoder's input chunk cross chunk boundaries.
  const Bytes a = random_bytes(300 * 1024, 1);
  const Bytes b = text_bytes("second frame");
  const Bytes c = typical_block();
  Bytes stored;
  for (const Bytes* part : {&a, &b, &c}) {
    Bytes frame = compress_or_die(*part, kLevel, kZstd);
    stored.insert(stored.end(), frame.begin(), frame.end());
  }
  auto r = decompress_block(stored, kZstd, kNoLimit);
  ASSERT_TRUE(r) << r.error().to_string();
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(*r, expected);

  // The limit counts the whole output, not one frame.
  auto capped = decompress_block(stored, kZstd, expected.size() - 1);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind(), ErrorKind::Decompression);
}

TEST(ZstdFrame, FrameCutByOneByteIsAnIncompleteFrame) {
  for (const Bytes& raw : {text_bytes("abc"), random_bytes(200 * 1024)}) {
    const Bytes stored = compress_or_die(raw, kLevel, kZstd);
    auto r = decompress_block(ByteSpan(stored).first(stored.size() - 1), kZstd, kNoLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Decompression);
    EXPECT_EQ(r.error().to_string(), "decompression error: zstd decode error: incomplete frame");
  }
}

TEST(ZstdFrame, CorruptPayloadsReportTheLibraryError) {
  const Bytes good = compress_or_die(typical_block(8192), kLevel, kZstd);
  Bytes bad_magic = good;
  bad_magic[0] ^= 0xFF;
  ASSERT_GT(good.size(), 4u);
  Bytes bad_checksum = good;
  // The frame ends with its 4-byte content checksum.
  bad_checksum[good.size() - 1] ^= 0x01;
  Bytes trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8});

  const std::string unknown_frame = ZSTD_getErrorString(ZSTD_error_prefix_unknown);
  struct Case {
    const char* name;
    Bytes stored;
    std::string reason;
  };
  const Case cases[] = {
      {"bad magic", bad_magic, unknown_frame},
      {"checksum mismatch", bad_checksum, ZSTD_getErrorString(ZSTD_error_checksum_wrong)},
      {"garbage after the frame", trailing, unknown_frame},
  };
  for (const auto& c : cases) {
    auto r = decompress_block(c.stored, kZstd, kNoLimit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), "decompression error: zstd decode error: " + c.reason)
        << c.name;
  }
}

TEST(DeflateStream, CorruptPayloadReportsTheInflateStatus) {
  // 0xFF opens a final block of the reserved type 3.
  const Bytes garbage(64, 0xFF);
  auto r = decompress_block(garbage, kDeflate, kNoLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Decompression);
  EXPECT_EQ(r.error().to_string().rfind("decompression error: deflate inflate error: ", 0), 0u)
      << r.error().to_string();
  EXPECT_NE(r.error().message().find("Z_DATA_ERROR"), std::string::npos);

  auto empty = decompress_block(Bytes{}, kDeflate, kNoLimit);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::Decompression);
}

// Raw DEFLATE must stay readable by other zlib users; Python's zlib is the
// independent reference at hand.
class PythonZlib : public ::testing::Test {
 protected:
  static constexpr const char* kPython = "/usr/bin/python3";

  void SetUp() override {
    std::ifstream probe(kPython);
    if (!probe) GTEST_SKIP() << kPython << " is not installed";
  }

  static void write_file(const std::filesystem::path& p, const Bytes& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  static Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Runs `script` with argv[1] = in, argv[2] = out and returns out's bytes.
  Bytes run(const std::string& script, const Bytes& input) {
    const auto in = dir_ / "in.bin";
    const auto out = dir_ / "out.bin";
    write_file(in, input);
    const std::string cmd =
        fmt::format("{} -c \"{}\" '{}' '{}'", kPython, script, in.string(), out.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(out);
  }

  testing::TempDir dir_;
};

TEST_F(PythonZlib, ReadsOurRawDeflateStream) {
  const Bytes raw = typical_block();
  const Bytes stored = compress_or_die(raw, kLevel, kDeflate);
  const Bytes decoded =
      run("import sys, zlib; d = open(sys.argv[1], 'rb').read(); "
          "open(sys.argv[2], 'wb').write(zlib.decompress(d, -15))",
          stored);
  EXPECT_EQ(decoded, raw);
}

TEST_F(PythonZlib, ItsRawDeflateStreamDecodesHere) {
  const Bytes raw = typical_block();
  // Several pieces with sync flushes between them, so the stream holds more
  // than one block.
  const Bytes stored =
      run("import sys, zlib; d = open(sys.argv[1], 'rb').read(); "
          "c = zlib.compressobj(6, zlib.DEFLATED, -15); h = len(d) // 2; "
          "o = c.compress(d[:h]) + c.flush(zlib.Z_SYNC_FLUSH) + c.compress(d[h:]) + c.flush(); "
          "open(sys.argv[2], 'wb').write(o)",
          raw);
  ASSERT_FALSE(stored.empty());
  auto decoded = decompress_block(stored, kDeflate, raw.size());
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, raw);
}

}  // namespace
}  // namespace kelvaran
