// The two block codecs: zstd frames (with a content checksum, without a
// content size) and raw DEFLATE streams (no zlib header or trailer). Each
// thread keeps its own codec contexts and resets them before every call;
// nothing is shared between threads, so these functions are safe to call from
// any thread, and the output is what a fresh context would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "util/byte_pool.h"
#include "util/bytes.h"
#include "util/error.h"

struct ZSTD_CCtx_s;

namespace kelvaran {

// The one-byte codec selector stored in meta files and journal segments.
enum class CompressType : std::uint8_t {
  Zstd = 0,
  Deflate = 1,  // raw DEFLATE (RFC 1951)
};

// Each codec clamps the one-byte level to its own range.
inline constexpr std::uint8_t kZstdMaxLevel = 22;    // 0 means the library default
inline constexpr std::uint8_t kDeflateMaxLevel = 9;  // 0 stores without compressing

// Success for 0 and 1; anything else is InvalidData "unknown compress_type N".
Status validate_compress_type(std::uint8_t type);

// Compresses `raw` as a whole: one zstd frame, or one raw DEFLATE stream.
// Failures are Compression errors (including running out of memory); an
// unknown type is refused before any work.
Result<Bytes> compress_block(ByteSpan raw, std::uint8_t level, std::uint8_t type);

// The room compress_block_into needs for `raw_len` bytes: every input of
// that length compresses into at most this many (zstd's and libdeflate's
// worst-case bounds).
std::size_t compress_bound(std::size_t raw_len, CompressType type);

// compress_block written into `out` instead of a buffer of its own, for
// callers that keep their buffers: the same bytes, or the same errors.
// Returns how many bytes of `out` it wrote. `out` shorter than
// compress_bound(raw.size(), type) is a Compression error before any work.
Result<std::size_t> compress_block_into(ByteSpan raw, std::uint8_t level, CompressType type,
                                        MutByteSpan out);

// One zstd frame of a stretch cut from a larger block, into `out` (as
// compress_block_into with CompressType::Zstd): searched as zstd searches
// an input of `searched_as` bytes at `level` (its strategy, search depth,
// target and shortest match), with its tables trimmed to the stretch as
// zstd trims them to any short input. zstd searches inputs under 16 KiB
// harder than longer ones at the same level, which costs little on one
// short input but adds up over a block cut into many. A `searched_as` no
// longer than the stretch compresses it as compress_block_into does.
Result<std::size_t> compress_stretch_into(ByteSpan raw, std::uint8_t level, std::size_t searched_as,
                                          MutByteSpan out);

// A zstd block is split into frames of at least this many bytes for
// compress_sealed_block: at 64 KiB a frame loses little of the history a
// whole block's frame matches against (the disk bytes measured on the
// benchmark's records moved by under 1 %), and a full 256 KiB block still
// splits four ways.
inline constexpr std::size_t kMinSealFrameBytes = 64u << 10;

// The sealed form of an open block, for the writer that seals it: as
// compress_block, except that a zstd block of at least twice
// kMinSealFrameBytes is compressed as several frames back to back (equal
// stretches of `raw`, in order, each with its content checksum and without
// the content size), on the process's thread pool (util/thread_pool.h) and the
// calling thread. Its payload decodes like one frame's. Without helpers,
// and for DEFLATE (one stream by the format), it is compress_block.
Result<Bytes> compress_sealed_block(ByteSpan raw, std::uint8_t level, CompressType type);

// The room compress_sealed_block_into needs for `raw_len` bytes on this
// process's pool: each frame's compress_bound.
std::size_t sealed_block_bound(std::size_t raw_len, CompressType type);

// compress_sealed_block written into `out`: the same frames, or the same
// errors. Each frame is compressed into its own stretch of `out` and the
// frames are then moved together, so `out` must hold
// sealed_block_bound(raw.size(), type) bytes (fewer is a Compression error
// before any work); what lies past the returned length is scratch.
Result<std::size_t> compress_sealed_block_into(ByteSpan raw, std::uint8_t level, CompressType type,
                                               MutByteSpan out);

// Sets a zstd compression context up for one block at the one-byte `level`:
// the level clamped to the library's range, a content checksum and no content
// size. Failures are Compression errors. compress_block sets its contexts up this way.
Status zstd_set_block_parameters(ZSTD_CCtx_s* cctx, std::uint8_t level);

// Decodes a stored payload. A zstd payload may hold several frames back to
// back; their contents are concatenated. Output beyond `max_output` bytes is a
// Decompression error, so a corrupt or hostile payload cannot make the decoder
// allocate without bound; block readers pass the header's uncompressed size.
// The output may be shorter than `max_output`; callers decide what to check.
Result<Bytes> decompress_block(ByteSpan stored, std::uint8_t type, std::size_t max_output);

// decompress_block into a pooled buffer (util/byte_pool.h): the same
// checks, output and errors, in memory that is not cleared before the
// decoder writes it and that may be a released buffer's again.
Result<PooledBytes> decompress_block_pooled(ByteSpan stored, std::uint8_t type,
                                            std::size_t max_output);

// The same for callers that hold the selector as the enum (it came through
// validation already; the byte forms stay for bytes read from disk).
inline Status validate_compress_type(CompressType type) {
  return validate_compress_type(std::to_underlying(type));
}
inline Result<Bytes> compress_block(ByteSpan raw, std::uint8_t level, CompressType type) {
  return compress_block(raw, level, std::to_underlying(type));
}
inline Result<Bytes> decompress_block(ByteSpan stored, CompressType type, std::size_t max_output) {
  return decompress_block(stored, std::to_underlying(type), max_output);
}
inline Result<PooledBytes> decompress_block_pooled(ByteSpan stored, CompressType type,
                                                   std::size_t max_output) {
  return decompress_block_pooled(stored, std::to_underlying(type), max_output);
}

}  // namespace kelvaran
