/*
 * Serializes and parses the block header against byte views of a segment. write checks room itself
 * and then reuses encode_to, read bounds only the twelve field bytes, and CorrectionCount loads
 * and stores the reserved word on its own, so a header written through encode_to also resets the
 * count to zero.
 */
#include "block.h"

#include <fmt/format.h>

#include <atomic>

#include "util/byte_reader.h"
#include "util/checked.h"
#include "util/fault.h"

namespace kelvaran {

void BlockHeader::write(const BlockHeader& header, MutByteSpan out, std::uint64_t offset) {
  // range_fits covers the offset plus all 16 bytes against the view, so encode_to cannot reach its
  // own bounds failure below, which is why its Status is discarded.
  if (!range_fits(offset, kSize, out.size())) {
    internal_fault(fmt::format("block header write at offset {} does not fit a {}-byte view",
                               offset, out.size()));
  }
  (void)header.encode_to(ByteWriter(out, "block header"), offset);
}

Status BlockHeader::encode_to(const ByteWriter& out, std::uint64_t offset) const {
  // This span check is the only step that can fail, and it runs before any store.
  KV_ASSIGN(const MutByteSpan at, out.span(offset, kSize));
  const ByteWriter w(at, "block header");
  // The span holds the whole header, so no store below can fail.
  (void)w.put_u32(kPayloadSizeOffset, payload_size);
  (void)w.put_u16(kFlagsOffset, flags);
  (void)w.put_u16(kRecordCountOffset, record_count);
  (void)w.put_u32(kUncompressedSizeOffset, uncompressed_size);
  (void)w.put_u32(kReservedOffset, 0);
  return {};
}

std::uint32_t CorrectionCount::load(ByteSpan header) {
  if (header.size() < BlockHeader::kSize) {
    internal_fault(fmt::format("correction count read from a {}-byte header", header.size()));
  }
  return load_le<std::uint32_t>(header.data() + BlockHeader::kCorrectionsOffset);
}

void CorrectionCount::store(MutByteSpan header, std::uint32_t count) {
  if (header.size() < BlockHeader::kSize) {
    internal_fault(fmt::format("correction count written to a {}-byte header", header.size()));
  }
  // Little-endian host (util/bytes.h): the atomic's bytes are the format's.
  std::uint8_t* word = header.data() + BlockHeader::kCorrectionsOffset;
  // atomic_ref needs its required alignment; otherwise the signal fence only keeps the compiler
  // from moving earlier stores past the plain byte store.
  if (reinterpret_cast<std::uintptr_t>(word) % std::atomic_ref<std::uint32_t>::required_alignment !=
      0) {
    std::atomic_signal_fence(std::memory_order_release);
    store_le<std::uint32_t>(word, count);
    return;
  }
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(word))
      .store(count, std::memory_order_release);
}

Result<BlockHeader> BlockHeader::read(ByteSpan bytes, std::uint64_t offset) {
  const Result<ByteSpan> at = ByteReader(bytes).span(offset, kReadSize);
  if (!at) {
    // The reader's own error is replaced by one naming the offset and view size; a header starting
    // 12 bytes before the view's end still reads, since the reserved word is not part of
    // kReadSize.
    return fail_invalid("block header at offset {} lies outside the {}-byte view", offset,
                        bytes.size());
  }
  const ByteReader r(*at, "block header");
  BlockHeader h;
  KV_ASSIGN(h.payload_size, r.u32(kPayloadSizeOffset));
  KV_ASSIGN(h.flags, r.u16(kFlagsOffset));
  KV_ASSIGN(h.record_count, r.u16(kRecordCountOffset));
  KV_ASSIGN(h.uncompressed_size, r.u32(kUncompressedSizeOffset));
  return h;
}

}  // namespace kelvaran
