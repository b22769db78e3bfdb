// The 16-byte header that opens every block of a data or journal segment.
// The payload follows it directly; it is either raw (the records as written)
// or one compressed stream holding the whole raw payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace kelvaran {

// A block header as held in memory. The on-disk form adds a reserved word
// that is written as zero and never read. Plain value; owns nothing.
struct BlockHeader {
  // On-disk layout, little-endian, relative to the block's offset.
  static constexpr std::size_t kPayloadSizeOffset = 0;       // u32
  static constexpr std::size_t kFlagsOffset = 4;             // u16
  static constexpr std::size_t kRecordCountOffset = 6;       // u16
  static constexpr std::size_t kUncompressedSizeOffset = 8;  // u32
  static constexpr std::size_t kReservedOffset = 12;         // u32, always 0
  static constexpr std::size_t kSize = 16;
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

  // Writes the 16 bytes at `offset` of `out`. The caller guarantees room;
  // a header that would not fit is an internal fault (never truncated).
  static void write(const BlockHeader& header, MutByteSpan out, std::uint64_t offset);

  // Reads the four fields at `offset`. Callers check bounds first, but the
  // offset usually comes from disk, so a header outside `bytes` is
  // InvalidData rather than a read outside the buffer.
  static Result<BlockHeader> read(ByteSpan bytes, std::uint64_t offset);

  bool operator==(const BlockHeader&) const = default;
};

// The largest raw payload the engine writes under `flags`: an open or shared
// sealed block holds at most the open block's capacity, a single-record block
// one record of the largest allowed size. Decoding stops there whatever a
// (possibly damaged) header claims.
std::uint64_t max_raw_payload_size(std::uint16_t flags);

static_assert(BlockHeader::kReservedOffset + sizeof(std::uint32_t) == BlockHeader::kSize);
static_assert(BlockHeader::kUncompressedSizeOffset + sizeof(std::uint32_t) ==
              BlockHeader::kReadSize);
static_assert(BlockHeader::kFlagsOpen == 0 && BlockHeader::kFlagsSealedCompressed == 3 &&
              BlockHeader::kFlagsSingleRecord == 7);

}  // namespace kelvaran
