#include "codec.h"

#include <libdeflate.h>
#include <zlib.h>
// ZSTD_getCParams, the parameters a level picks for an input size.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/byte_pool.h"
#include "util/mmap.h"
#include "util/thread_pool.h"

namespace kelvaran {

namespace {

// Decoded output grows in place. Up to this limit the whole limit is the
// first allocation (callers cap it by the largest block the engine writes);
// above it a first allocation of kInitialOutputBytes grows as needed, so a
// corrupt size claim costs no more.
constexpr std::size_t kWholeOutputMaxBytes = 16u << 20;
constexpr std::size_t kInitialOutputBytes = 1 << 20;
constexpr std::size_t kMinOutputGrowth = 64 * 1024;
// A result holding much more capacity than content is trimmed, since decoded
// blocks are kept in the block cache.
constexpr std::size_t kShrinkSlackBytes = 64 * 1024;
// Outputs from this size up are prefaulted before they are filled; below it,
// they mostly come from memory the allocator already holds.
constexpr std::size_t kPrefaultMinBytes = 64 * 1024;

// zlib counts in uInt; longer buffers are fed in pieces.
constexpr std::size_t kZlibMaxChunk = std::numeric_limits<uInt>::max();
constexpr int kDeflateWindowBitsRaw = -15;  // negative: no zlib header or trailer

constexpr std::string_view kZstdOutOfMemory = "out of memory";

std::string zstd_error_text(std::size_t code) { return ZSTD_getErrorName(code); }

std::unexpected<Error> zstd_encode_error(std::string_view text) {
  return fail(ErrorKind::Compression, "zstd encode error: {}", text);
}
std::unexpected<Error> zstd_decode_error(std::string_view text) {
  return fail(ErrorKind::Decompression, "zstd decode error: {}", text);
}

const char* zlib_status_name(int rc) {
  switch (rc) {
    case Z_OK: return "Z_OK";
    case Z_STREAM_END: return "Z_STREAM_END";
    case Z_NEED_DICT: return "Z_NEED_DICT";
    case Z_ERRNO: return "Z_ERRNO";
    case Z_STREAM_ERROR: return "Z_STREAM_ERROR";
    case Z_DATA_ERROR: return "Z_DATA_ERROR";
    case Z_MEM_ERROR: return "Z_MEM_ERROR";
    case Z_BUF_ERROR: return "Z_BUF_ERROR";
    case Z_VERSION_ERROR: return "Z_VERSION_ERROR";
    default: return "unknown status";
  }
}

// zlib's own message when it left one, else the generic text of the status.
std::string zlib_message(const z_stream& zs, int rc) {
  return zs.msg != nullptr ? std::string(zs.msg) : std::string(zError(rc));
}

std::unexpected<Error> deflate_encode_error(int rc, std::string_view detail) {
  return fail(ErrorKind::Compression, "deflate encode error: {}: {}", zlib_status_name(rc), detail);
}

// The fixed " inflate error: " part is what callers and users match on.
std::unexpected<Error> inflate_error(std::string_view status, std::string_view detail,
                                     std::size_t produced) {
  return fail(ErrorKind::Decompression, "deflate inflate error: {}: {} ({} bytes decoded)", status,
              detail, produced);
}

// Each thread keeps one context per codec and direction between blocks:
// setting one up (allocating and clearing its tables) costs about as much as
// coding a small block. Every use starts from a reset, so nothing of an earlier
// call, a failed one included, carries over, and the output is the same as a
// fresh context's. A context that grew past this size (high zstd levels take
// hundreds of MiB) is released after its call rather than kept by the thread.
constexpr std::size_t kMaxKeptContextBytes = 32u << 20;

struct ZstdCCtxFree {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};
struct ZstdDCtxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
thread_local std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree> t_zstd_cctx;
thread_local std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> t_zstd_dctx;

// Lends the thread's zstd context, reset, for one call; null when it cannot
// be created. Decides on return whether the thread keeps it.
template <class Ctx, class Free, Ctx* (*Create)(), std::size_t (*Reset)(Ctx*, ZSTD_ResetDirective),
          std::size_t (*Sizeof)(const Ctx*)>
class LentZstdContext {
 public:
  explicit LentZstdContext(std::unique_ptr<Ctx, Free>& slot) : slot_(slot) {
    if (!slot_) slot_.reset(Create());
    if (slot_ && ZSTD_isError(Reset(slot_.get(), ZSTD_reset_session_and_parameters))) {
      slot_.reset(Create());
    }
  }
  LentZstdContext(const LentZstdContext&) = delete;
  LentZstdContext& operator=(const LentZstdContext&) = delete;
  ~LentZstdContext() {
    if (slot_ && Sizeof(slot_.get()) > kMaxKeptContextBytes) slot_.reset();
  }
  Ctx* get() const { return slot_.get(); }

 private:
  std::unique_ptr<Ctx, Free>& slot_;
};
using LentZstdCCtx =
    LentZstdContext<ZSTD_CCtx, ZstdCCtxFree, ZSTD_createCCtx, ZSTD_CCtx_reset, ZSTD_sizeof_CCtx>;
using LentZstdDCtx =
    LentZstdContext<ZSTD_DCtx, ZstdDCtxFree, ZSTD_createDCtx, ZSTD_DCtx_reset, ZSTD_sizeof_DCtx>;

void clear_buffers(z_stream& zs) {
  zs.next_in = nullptr;
  zs.avail_in = 0;
  zs.next_out = nullptr;
  zs.avail_out = 0;
}

// DEFLATE streams are written and, when that succeeds, read with libdeflate,
// which works on whole buffers and is several times faster than zlib's
// streaming coder at the same ratio. Its output is plain raw DEFLATE, read by
// any inflater. A thread keeps one compressor per level (each holds the
// tables of its level's match finder) and one decompressor; neither carries
// state from one call to the next, so the output is what a fresh one gives.
struct DeflateCompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DeflateDecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
thread_local std::array<std::unique_ptr<libdeflate_compressor, DeflateCompressorFree>,
                        kDeflateMaxLevel + 1>
    t_deflate_compressors;
thread_local std::unique_ptr<libdeflate_decompressor, DeflateDecompressorFree>
    t_deflate_decompressor;

// The thread's compressor for a level in [0, kDeflateMaxLevel]; null when it
// cannot be allocated.
libdeflate_compressor* deflate_compressor(std::uint8_t level) {
  auto& slot = t_deflate_compressors[level];
  if (!slot) slot.reset(libdeflate_alloc_compressor(level));
  return slot.get();
}

libdeflate_decompressor* deflate_decompressor() {
  if (!t_deflate_decompressor) t_deflate_decompressor.reset(libdeflate_alloc_decompressor());
  return t_deflate_decompressor.get();
}

// zlib's inflater stays for the rare payloads libdeflate refuses: it decides
// them in the end, so every failure keeps zlib's status texts (and a stream
// zlib accepts is never refused), and it streams outputs too large to
// allocate at once. This is a thread's zlib raw DEFLATE decoder.
struct ThreadInflater {
  z_stream zs{};
  bool ready = false;
  ThreadInflater() = default;
  ThreadInflater(const ThreadInflater&) = delete;
  ThreadInflater& operator=(const ThreadInflater&) = delete;
  ~ThreadInflater() {
    if (ready) inflateEnd(&zs);
  }
  int prepare() {
    // A reset leaves the buffer fields as the last call left them.
    if (ready && inflateReset(&zs) == Z_OK) {
      clear_buffers(zs);
      return Z_OK;
    }
    if (ready) inflateEnd(&zs);
    zs = z_stream{};
    const int rc = inflateInit2(&zs, kDeflateWindowBitsRaw);
    ready = rc == Z_OK;
    return rc;
  }
};
thread_local ThreadInflater t_inflater;

// Decoded output written in place into a growing buffer, never past
// max_output + 1 bytes: the one extra byte is what reveals an overrun.
class OutputBuffer {
 public:
  explicit OutputBuffer(std::size_t max_output)
      : max_output_(max_output),
        limit_(max_output == std::numeric_limits<std::size_t>::max() ? max_output
                                                                     : max_output + 1) {}

  // Makes room for at least one more byte. Throws std::bad_alloc.
  void ensure_room() {
    if (produced_ < buf_.size()) return;
    const std::size_t first = limit_ <= kWholeOutputMaxBytes ? limit_ : kInitialOutputBytes;
    std::size_t next =
        buf_.empty() ? first
                     : std::min(limit_, std::max(buf_.size() * 2, buf_.size() + kMinOutputGrowth));
    buf_.resize(next);
  }
  std::uint8_t* tail() { return buf_.data() + produced_; }
  std::size_t room() const { return buf_.size() - produced_; }
  void advance(std::size_t n) { produced_ += n; }
  std::size_t produced() const { return produced_; }
  bool over_limit() const { return produced_ > max_output_; }
  std::size_t max_output() const { return max_output_; }

  Bytes take() {
    buf_.resize(produced_);
    if (buf_.capacity() - produced_ > kShrinkSlackBytes) buf_.shrink_to_fit();
    return std::move(buf_);
  }

 private:
  std::size_t max_output_;
  std::size_t limit_;
  std::size_t produced_ = 0;
  Bytes buf_;
};

// Sets the parameters `level` picks for an input of `size` bytes; the
// pledged size then trims the tables to the input actually compressed.
Status zstd_set_parameters_as_for(ZSTD_CCtx* cctx, std::uint8_t level, std::size_t size) {
  const ZSTD_compressionParameters p =
      ZSTD_getCParams(std::min(level, kZstdMaxLevel), static_cast<unsigned long long>(size), 0);
  const std::pair<ZSTD_cParameter, int> settings[] = {
      {ZSTD_c_windowLog, static_cast<int>(p.windowLog)},
      {ZSTD_c_chainLog, static_cast<int>(p.chainLog)},
      {ZSTD_c_hashLog, static_cast<int>(p.hashLog)},
      {ZSTD_c_searchLog, static_cast<int>(p.searchLog)},
      {ZSTD_c_minMatch, static_cast<int>(p.minMatch)},
      {ZSTD_c_targetLength, static_cast<int>(p.targetLength)},
      {ZSTD_c_strategy, static_cast<int>(p.strategy)},
  };
  for (const auto& [parameter, value] : settings) {
    const std::size_t rc = ZSTD_CCtx_setParameter(cctx, parameter, value);
    if (ZSTD_isError(rc)) return zstd_encode_error(zstd_error_text(rc));
  }
  return {};
}

// One frame of `raw` into `out`, which holds at least its compress bound:
// the library then writes the frame straight into it. A `searched_as`
// longer than `raw` sets the search of an input that long.
Result<std::size_t> zstd_compress_into(ByteSpan raw, std::uint8_t level, MutByteSpan out,
                                       std::size_t searched_as = 0) {
  const LentZstdCCtx cctx(t_zstd_cctx);
  if (cctx.get() == nullptr) return zstd_encode_error(kZstdOutOfMemory);
  KV_TRY(zstd_set_block_parameters(cctx.get(), level));
  if (searched_as > raw.size()) KV_TRY(zstd_set_parameters_as_for(cctx.get(), level, searched_as));
  // The size lets the library size its tables to the input, which a small
  // frame of a seal is, instead of to the level's whole window: the frame
  // header still leaves the content size out (zstd_set_block_parameters).
  const std::size_t pledged = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), raw.size());
  if (ZSTD_isError(pledged)) return zstd_encode_error(zstd_error_text(pledged));
  const std::size_t produced =
      ZSTD_compress2(cctx.get(), out.data(), out.size(), raw.data(), raw.size());
  if (ZSTD_isError(produced)) return zstd_encode_error(zstd_error_text(produced));
  return produced;
}

Result<Bytes> zstd_compress(ByteSpan raw, std::uint8_t level) {
  try {
    Bytes result(ZSTD_compressBound(raw.size()));
    KV_ASSIGN(const std::size_t produced, zstd_compress_into(raw, level, result));
    result.resize(produced);
    return result;
  } catch (const std::bad_alloc&) {
    return zstd_encode_error(kZstdOutOfMemory);
  }
}

// The output buffer of a one-call decode: `n` zero bytes. A block's buffer
// is large and, cached, lives long, so it is mostly fresh memory from the
// system: its pages are mapped in one call before the zero fill touches them.
Bytes whole_output(std::size_t n) {
  Bytes out;
  out.reserve(n);
  if (n >= kPrefaultMinBytes) prefault_writable({out.data(), out.capacity()});
  out.resize(n);
  return out;
}

// The whole payload in one call, straight into `out` (room for
// `max_output` bytes); the streaming decoder below copies every block
// through its window. Nothing on any failure: the streaming decoder then
// runs, so that errors keep its texts and its checks.
std::optional<std::size_t> zstd_decode_whole(ZSTD_DCtx* dctx, ByteSpan stored, std::uint8_t* out,
                                             std::size_t max_output) {
  const std::size_t n = ZSTD_decompressDCtx(dctx, out, max_output, stored.data(), stored.size());
  if (ZSTD_isError(n)) return std::nullopt;
  return n;
}

std::optional<Bytes> zstd_decompress_whole(ZSTD_DCtx* dctx, ByteSpan stored,
                                           std::size_t max_output) {
  Bytes out = whole_output(max_output);
  const std::optional<std::size_t> n = zstd_decode_whole(dctx, stored, out.data(), out.size());
  if (!n) return std::nullopt;
  out.resize(*n);
  if (out.capacity() - *n > kShrinkSlackBytes) out.shrink_to_fit();
  return out;
}

Result<Bytes> zstd_decompress(ByteSpan stored, std::size_t max_output) {
  const LentZstdDCtx dctx(t_zstd_dctx);
  if (dctx.get() == nullptr) return zstd_decode_error(kZstdOutOfMemory);
  const std::size_t in_chunk = ZSTD_DStreamInSize();

  try {
    if (max_output <= kWholeOutputMaxBytes) {
      if (auto whole = zstd_decompress_whole(dctx.get(), stored, max_output)) {
        return std::move(*whole);
      }
      const std::size_t rc = ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
      if (ZSTD_isError(rc)) return zstd_decode_error(zstd_error_text(rc));
    }
    OutputBuffer out(max_output);
    ZSTD_inBuffer in{stored.data(), 0, 0};
    std::size_t fed = 0;
    // 0 between frames; otherwise the frame in progress wants more.
    std::size_t hint = 0;
    bool frame_ended = false;
    bool out_filled = false;
    while (true) {
      if (in.pos == in.size && fed < stored.size()) {
        std::size_t n = std::min(in_chunk, stored.size() - fed);
        in = ZSTD_inBuffer{stored.data() + fed, n, 0};
        fed += n;
      }
      const bool input_left = in.pos < in.size;
      // With the input used up, keep calling only while the decoder may still
      // hold output it had no room for.
      if (!input_left && !(hint != 0 && out_filled)) break;
      if (input_left && frame_ended) {
        std::size_t rc = ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
        if (ZSTD_isError(rc)) return zstd_decode_error(zstd_error_text(rc));
        frame_ended = false;
      }
      out.ensure_room();
      ZSTD_outBuffer ob{out.tail(), out.room(), 0};
      hint = ZSTD_decompressStream(dctx.get(), &ob, &in);
      if (ZSTD_isError(hint)) return zstd_decode_error(zstd_error_text(hint));
      out.advance(ob.pos);
      if (out.over_limit()) {
        return zstd_decode_error(
            fmt::format("decoded size exceeds the limit of {} bytes", out.max_output()));
      }
      out_filled = ob.pos == ob.size;
      if (hint == 0) frame_ended = true;
    }
    if (hint != 0) return zstd_decode_error("incomplete frame");
    return out.take();
  } catch (const std::bad_alloc&) {
    return zstd_decode_error(kZstdOutOfMemory);
  }
}

// One raw DEFLATE stream of `raw` into `out`, which holds at least the
// compressor's bound.
Result<std::size_t> deflate_compress_into(libdeflate_compressor* c, ByteSpan raw, MutByteSpan out) {
  const std::size_t n =
      libdeflate_deflate_compress(c, raw.data(), raw.size(), out.data(), out.size());
  // The bound holds any stream of this input, so 0 ("does not fit") means
  // the library broke its promise.
  if (n == 0) return deflate_encode_error(Z_BUF_ERROR, "output exceeds the compression bound");
  return n;
}

Result<Bytes> deflate_compress(ByteSpan raw, std::uint8_t level) {
  libdeflate_compressor* c = deflate_compressor(std::min(level, kDeflateMaxLevel));
  if (c == nullptr) return deflate_encode_error(Z_MEM_ERROR, zError(Z_MEM_ERROR));
  try {
    Bytes result(libdeflate_deflate_compress_bound(c, raw.size()));
    KV_ASSIGN(const std::size_t n, deflate_compress_into(c, raw, result));
    result.resize(n);
    return result;
  } catch (const std::bad_alloc&) {
    return deflate_encode_error(Z_MEM_ERROR, zError(Z_MEM_ERROR));
  }
}

std::unexpected<Error> output_too_small(std::size_t room, std::size_t bound) {
  return fail(ErrorKind::Compression, "compress output of {} bytes is below the bound of {}", room,
              bound);
}

// How compress_sealed_block cuts a zstd block: `frames` stretches of
// `stretch` bytes, the last one shorter when the block does not divide.
struct SealSplit {
  std::size_t frames = 1;
  std::size_t stretch = 0;

  std::size_t from(std::size_t i) const { return i * stretch; }
  std::size_t length(std::size_t i, std::size_t raw_len) const {
    return std::min(stretch, raw_len - from(i));
  }
  // Frame i is compressed at i times the bound of a whole stretch, which
  // no shorter stretch's bound exceeds.
  std::size_t slot(std::size_t i) const { return i * ZSTD_compressBound(stretch); }
  std::size_t bound(std::size_t raw_len) const {
    return slot(frames - 1) + ZSTD_compressBound(length(frames - 1, raw_len));
  }
};

SealSplit seal_split(std::size_t raw_len) {
  const std::size_t frames =
      std::min(ThreadPool::process().helpers() + 1, raw_len / kMinSealFrameBytes);
  if (frames <= 1) return {1, raw_len};
  return {frames, (raw_len + frames - 1) / frames};
}

// The whole stream in one call into `out` (room for `max_output` bytes).
// Nothing when libdeflate cannot decode it within that (or cannot start):
// zlib then decides, with its texts.
std::optional<std::size_t> deflate_decode_whole(ByteSpan stored, std::uint8_t* out,
                                                std::size_t max_output) {
  libdeflate_decompressor* d = deflate_decompressor();
  if (d == nullptr) return std::nullopt;
  std::size_t n = 0;
  const libdeflate_result rc =
      libdeflate_deflate_decompress(d, stored.data(), stored.size(), out, max_output, &n);
  if (rc != LIBDEFLATE_SUCCESS) return std::nullopt;
  return n;
}

std::optional<Bytes> deflate_decompress_whole(ByteSpan stored, std::size_t max_output) {
  Bytes out = whole_output(max_output);
  const std::optional<std::size_t> n = deflate_decode_whole(stored, out.data(), out.size());
  if (!n) return std::nullopt;
  out.resize(*n);
  if (out.capacity() - *n > kShrinkSlackBytes) out.shrink_to_fit();
  return out;
}

Result<Bytes> deflate_inflate(ByteSpan stored, std::size_t max_output) {
  ThreadInflater& s = t_inflater;
  int rc = s.prepare();
  if (rc != Z_OK) return inflate_error(zlib_status_name(rc), zlib_message(s.zs, rc), 0);

  try {
    OutputBuffer out(max_output);
    std::size_t fed = 0;
    while (true) {
      if (s.zs.avail_in == 0 && fed < stored.size()) {
        const std::size_t n = std::min(stored.size() - fed, kZlibMaxChunk);
        s.zs.next_in = const_cast<Bytef*>(stored.data() + fed);
        s.zs.avail_in = static_cast<uInt>(n);
        fed += n;
      }
      out.ensure_room();
      const std::size_t room = std::min(out.room(), kZlibMaxChunk);
      s.zs.next_out = out.tail();
      s.zs.avail_out = static_cast<uInt>(room);
      rc = inflate(&s.zs, Z_NO_FLUSH);
      out.advance(room - s.zs.avail_out);
      if (out.over_limit()) {
        return inflate_error("output limit", fmt::format("more than {} bytes", out.max_output()),
                             out.produced());
      }
      if (rc == Z_STREAM_END) break;  // bytes after the stream's end are not looked at
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR) {
        const bool input_used_up = s.zs.avail_in == 0 && fed == stored.size();
        if (input_used_up) {
          return inflate_error(zlib_status_name(rc), "stream ends before its final block",
                               out.produced());
        }
        // No room was the only obstacle: the next round grows the buffer.
        if (s.zs.avail_out == 0) continue;
      }
      return inflate_error(zlib_status_name(rc), zlib_message(s.zs, rc), out.produced());
    }
    return out.take();
  } catch (const std::bad_alloc&) {
    return inflate_error(zlib_status_name(Z_MEM_ERROR), zError(Z_MEM_ERROR), 0);
  }
}

Result<Bytes> deflate_decompress(ByteSpan stored, std::size_t max_output) {
  if (max_output <= kWholeOutputMaxBytes) {
    try {
      if (auto whole = deflate_decompress_whole(stored, max_output)) return std::move(*whole);
    } catch (const std::bad_alloc&) {
      // zlib grows its buffer step by step and reports running out itself.
    }
  }
  return deflate_inflate(stored, max_output);
}

// One call straight into a pooled buffer, whose bytes are not cleared first:
// the decoder writes all it reports. Nothing when the one-call decoder
// refuses the payload (or memory runs out); the streaming decoders then
// decide.
std::optional<PooledBytes> decompress_pooled_whole(ByteSpan stored, CompressType type,
                                                   std::size_t max_output) {
  try {
    PooledBytes out = PooledBytes::with_capacity(max_output);
    std::optional<std::size_t> n;
    if (type == CompressType::Zstd) {
      const LentZstdDCtx dctx(t_zstd_dctx);
      if (dctx.get() == nullptr) return std::nullopt;
      n = zstd_decode_whole(dctx.get(), stored, out.data(), max_output);
    } else {
      n = deflate_decode_whole(stored, out.data(), max_output);
    }
    if (!n) return std::nullopt;
    out.set_size(*n);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

Status validate_compress_type(std::uint8_t type) {
  switch (static_cast<CompressType>(type)) {
    case CompressType::Zstd:
    case CompressType::Deflate: return {};
  }
  return fail_invalid("unknown compress_type {}", type);
}

Status zstd_set_block_parameters(ZSTD_CCtx* cctx, std::uint8_t level) {
  const int clamped = std::min(level, kZstdMaxLevel);
  std::size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, clamped);
  if (ZSTD_isError(rc)) return zstd_encode_error(zstd_error_text(rc));
  rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  if (ZSTD_isError(rc)) {
    return fail(ErrorKind::Compression, "zstd checksum config error: {}", zstd_error_text(rc));
  }
  // The stored format leaves the content size out of every frame.
  rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  if (ZSTD_isError(rc)) return zstd_encode_error(zstd_error_text(rc));
  return {};
}

Result<Bytes> compress_block(ByteSpan raw, std::uint8_t level, std::uint8_t type) {
  KV_TRY(validate_compress_type(type));
  if (static_cast<CompressType>(type) == CompressType::Zstd) return zstd_compress(raw, level);
  return deflate_compress(raw, level);
}

std::size_t compress_bound(std::size_t raw_len, CompressType type) {
  if (type == CompressType::Zstd) return ZSTD_compressBound(raw_len);
  return libdeflate_deflate_compress_bound(nullptr, raw_len);
}

Result<std::size_t> compress_block_into(ByteSpan raw, std::uint8_t level, CompressType type,
                                        MutByteSpan out) {
  KV_TRY(validate_compress_type(type));
  const std::size_t bound = compress_bound(raw.size(), type);
  if (out.size() < bound) return output_too_small(out.size(), bound);
  if (type == CompressType::Zstd) return zstd_compress_into(raw, level, out);
  libdeflate_compressor* c = deflate_compressor(std::min(level, kDeflateMaxLevel));
  if (c == nullptr) return deflate_encode_error(Z_MEM_ERROR, zError(Z_MEM_ERROR));
  return deflate_compress_into(c, raw, out);
}

Result<std::size_t> compress_stretch_into(ByteSpan raw, std::uint8_t level, std::size_t searched_as,
                                          MutByteSpan out) {
  const std::size_t bound = compress_bound(raw.size(), CompressType::Zstd);
  if (out.size() < bound) return output_too_small(out.size(), bound);
  return zstd_compress_into(raw, level, out, searched_as);
}

std::size_t sealed_block_bound(std::size_t raw_len, CompressType type) {
  if (type != CompressType::Zstd) return compress_bound(raw_len, type);
  return seal_split(raw_len).bound(raw_len);
}

Result<std::size_t> compress_sealed_block_into(ByteSpan raw, std::uint8_t level, CompressType type,
                                               MutByteSpan out) {
  KV_TRY(validate_compress_type(type));
  if (type != CompressType::Zstd) return compress_block_into(raw, level, type, out);
  const SealSplit split = seal_split(raw.size());
  const std::size_t bound = split.bound(raw.size());
  if (out.size() < bound) return output_too_small(out.size(), bound);
  if (split.frames == 1) return zstd_compress_into(raw, level, out);
  try {
    std::vector<std::optional<Result<std::size_t>>> parts(split.frames);
    ThreadPool::process().run(split.frames, [&](std::size_t i) {
      const std::size_t length = split.length(i, raw.size());
      parts[i].emplace(zstd_compress_into(raw.subspan(split.from(i), length), level,
                                          out.subspan(split.slot(i), ZSTD_compressBound(length))));
    });
    // Each frame ends before the next one's slot begins, so moving them
    // down in order never overwrites one not yet moved.
    std::size_t end = 0;
    for (std::size_t i = 0; i < split.frames; ++i) {
      const Result<std::size_t>& part = *parts[i];
      if (!part) return fail(part.error());
      std::memmove(out.data() + end, out.data() + split.slot(i), *part);
      end += *part;
    }
    return end;
  } catch (const std::bad_alloc&) {
    return zstd_encode_error(kZstdOutOfMemory);
  }
}

Result<Bytes> compress_sealed_block(ByteSpan raw, std::uint8_t level, CompressType type) {
  KV_TRY(validate_compress_type(type));
  if (type != CompressType::Zstd) return deflate_compress(raw, level);
  if (seal_split(raw.size()).frames == 1) return zstd_compress(raw, level);
  try {
    // The frames' slots take more room than the frames: the result is
    // the exact copy, the scratch goes back to the pool.
    PooledBytes scratch = PooledBytes::with_capacity(sealed_block_bound(raw.size(), type));
    KV_ASSIGN(const std::size_t n,
              compress_sealed_block_into(raw, level, type, {scratch.data(), scratch.capacity()}));
    return Bytes(scratch.data(), scratch.data() + n);
  } catch (const std::bad_alloc&) {
    return zstd_encode_error(kZstdOutOfMemory);
  }
}

Result<Bytes> decompress_block(ByteSpan stored, std::uint8_t type, std::size_t max_output) {
  KV_TRY(validate_compress_type(type));
  if (static_cast<CompressType>(type) == CompressType::Zstd) {
    return zstd_decompress(stored, max_output);
  }
  return deflate_decompress(stored, max_output);
}

Result<PooledBytes> decompress_block_pooled(ByteSpan stored, std::uint8_t type,
                                            std::size_t max_output) {
  KV_TRY(validate_compress_type(type));
  const auto codec = static_cast<CompressType>(type);
  if (max_output <= kWholeOutputMaxBytes) {
    if (auto whole = decompress_pooled_whole(stored, codec, max_output)) return std::move(*whole);
  }
  KV_ASSIGN(const Bytes raw, decompress_block(stored, type, max_output));
  try {
    return PooledBytes::copy_of(raw);
  } catch (const std::bad_alloc&) {
    if (codec == CompressType::Zstd) return zstd_decode_error(kZstdOutOfMemory);
    return inflate_error(zlib_status_name(Z_MEM_ERROR), zError(Z_MEM_ERROR), 0);
  }
}

}  // namespace kelvaran
