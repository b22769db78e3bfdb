/*
 * Writes and reads the 16-byte block header at an offset of a byte view, little-endian, and gives
 * the largest raw payload a block's flags allow. The writer treats a header that would not fit as
 * an internal fault, while the reader returns InvalidData, since its offset usually comes from
 * disk. The reader checks and reads only the four fields, so the reserved word may lie past the
 * view.
 */
#include "segment/block.h"

#include <fmt/format.h>

#include "record_location.h"
#include "segment/record.h"
#include "util/checked.h"
#include "util/fault.h"

namespace kelvaran {

void BlockHeader::write(const BlockHeader& header, MutByteSpan out, std::uint64_t offset) {
  if (!range_fits(offset, kSize, out.size())) {
    internal_fault(fmt::format("block header write at offset {} does not fit a {}-byte view",
                               offset, out.size()));
  }
  std::uint8_t* p = out.data() + offset;
  store_le<std::uint32_t>(p + kPayloadSizeOffset, header.payload_size);
  store_le<std::uint16_t>(p + kFlagsOffset, header.flags);
  store_le<std::uint16_t>(p + kRecordCountOffset, header.record_count);
  store_le<std::uint32_t>(p + kUncompressedSizeOffset, header.uncompressed_size);
  store_le<std::uint32_t>(p + kReservedOffset, 0);
}

Result<BlockHeader> BlockHeader::read(ByteSpan bytes, std::uint64_t offset) {
  if (!range_fits(offset, kReadSize, bytes.size())) {
    return fail_invalid("block header at offset {} lies outside the {}-byte view", offset,
                        bytes.size());
  }
  const std::uint8_t* p = bytes.data() + offset;
  BlockHeader h;
  h.payload_size = load_u32(p + kPayloadSizeOffset);
  h.flags = load_u16(p + kFlagsOffset);
  h.record_count = load_u16(p + kRecordCountOffset);
  h.uncompressed_size = load_u32(p + kUncompressedSizeOffset);
  return h;
}

std::uint64_t max_raw_payload_size(std::uint16_t flags) {
  // The single-record bit alone decides: any other flag word, open or sealed, is capped at the
  // open block's capacity.
  if ((flags & BlockHeader::kSingleRecord) != 0) return record_size_unchecked(kMaxRecordDataLen);
  return kPendingBlockCapacity;
}

}  // namespace kelvaran
