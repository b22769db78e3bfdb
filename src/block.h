// The 16-byte header that opens every block of a data or journal segment.
// The payload follows it directly; it is either raw (the records as written)
// or one compressed stream holding the whole raw payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/byte_reader.h"
#include "util/bytes.h"
#include "util/error.h"

namespace kelvaran {

// A block header as held in memory. The on-disk form adds a fifth word, the
// correction count (below), which is not part of the value. Plain value;
// owns nothing.
struct BlockHeader {
  // On-disk layout, little-endian, relative to the block's offset.
  static constexpr std::size_t kPayloadSizeOffset = 0;       // u32
  static constexpr std::size_t kFlagsOffset = 4;             // u16
  static constexpr std::size_t kRecordCountOffset = 6;       // u16
  static constexpr std::size_t kUncompressedSizeOffset = 8;  // u32
  static constexpr std::size_t kReservedOffset = 12;         // u32, see below
  static constexpr std::size_t kSize = 16;
  // The reserved word of an open data block counts the in-place corrections
  // of its last record; every other header, and every header write(), holds
  // 0 there (CorrectionCount).
  static constexpr std::size_t kCorrectionsOffset = kReservedOffset;
  // Readers look at the fields only; the reserved word may lie past the view.
  static constexpr std::size_t kReadSize = kReservedOffset;

  // Flag bits. Which combinations a reader accepts is the reader's decision.
  static constexpr std::uint16_t kSealed = 1u << 0;
  static constexpr std::uint16_t kCompressed = 1u << 1;
  static constexpr std::uint16_t kSingleRecord = 1u << 2;

  // The only flag words the engine writes.
  static constexpr std::uint16_t kFlagsOpen = 0;  // raw, still taking records
  static constexpr std::uint16_t kFlagsSealedCompressed = kSealed | kCompressed;
  static constexpr std::uint16_t kFlagsSingleRecord = kSealed | kCompressed | kSingleRecord;

  // Compressed size for a compressed block, raw size for a raw one.
  std::uint32_t payload_size = 0;
  std::uint16_t flags = 0;
  std::uint16_t record_count = 0;
  // Size of the raw payload; equals payload_size for a raw block.
  std::uint32_t uncompressed_size = 0;

  // Writes the 16 bytes at `offset` of `out`, the correction count as 0;
  // InvalidData, with nothing written, when they do not fit.
  Status encode_to(const ByteWriter& out, std::uint64_t offset) const;
  // The same where the caller guarantees room: a header that would not fit
  // is an internal fault (never truncated).
  static void write(const BlockHeader& header, MutByteSpan out, std::uint64_t offset);

  // Reads the four fields at `offset`. Callers check bounds first, but the
  // offset usually comes from disk, so a header outside `bytes` is
  // InvalidData rather than a read outside the buffer.
  static Result<BlockHeader> read(ByteSpan bytes, std::uint64_t offset);

  bool operator==(const BlockHeader&) const = default;
};

// The correction count of an open data block: a sequence lock that lets a
// reader beside the writer tell a copy of the block's last record that
// overlapped an in-place rewrite of it. The writer makes it odd before it
// rewrites the record, the block header or the state words, and even again
// after; a reader serves what it copied only when it read the same even
// count before and after. The journal never rewrites in place and leaves 0.
struct CorrectionCount {
  static constexpr bool under_way(std::uint32_t count) { return (count & 1u) != 0; }
  // The first even count at or above `count`: where a correction starts,
  // and what a writable open leaves of a count a kill left odd.
  static constexpr std::uint32_t settled(std::uint32_t count) { return count + (count & 1u); }

  // Writer side, on the 16 header bytes in a shared writable mapping (the
  // writer is the only one that stores the word). The store is atomic and
  // releases every store before it; a word that is not 4-byte aligned (a
  // header length this version does not write) is stored as plain bytes.
  static std::uint32_t load(ByteSpan header);
  static void store(MutByteSpan header, std::uint32_t count);
};

static_assert(BlockHeader::kReservedOffset + sizeof(std::uint32_t) == BlockHeader::kSize);
static_assert(BlockHeader::kCorrectionsOffset == BlockHeader::kReservedOffset);
static_assert(CorrectionCount::settled(0) == 0 && CorrectionCount::settled(7) == 8 &&
              CorrectionCount::settled(8) == 8 && CorrectionCount::under_way(7));
static_assert(BlockHeader::kUncompressedSizeOffset + sizeof(std::uint32_t) ==
              BlockHeader::kReadSize);
static_assert(BlockHeader::kFlagsOpen == 0 && BlockHeader::kFlagsSealedCompressed == 3 &&
              BlockHeader::kFlagsSingleRecord == 7);

}  // namespace kelvaran
