/*
 * Implements the BlockEngine steps for both record framings over one ByteWriter. Each step that
 * takes an offset first gets its span from out_, so bytes that would leave the mapping give
 * InvalidData before any store. Only encode_record and pad_record turn a size mismatch into an
 * internal fault. Steps reuse each other only as put_record does encode_record, count_records
 * store_sizes and write_block encode_to, leaving their order to the segment.
 */
#include "block_engine.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "codec.h"
#include "util/fault.h"

namespace kelvaran {

template <class Framing>
void BlockEngine<Framing>::encode_record(MutByteSpan out, Key key, ByteSpan data) {
  const std::uint64_t size = framed_record_size<Framing>(data.size());
  // The length word is a u32, so larger data cannot be framed; rejecting it here keeps the cast
  // below exact.
  if (out.size() != size || data.size() > std::numeric_limits<std::uint32_t>::max()) {
    internal_fault(fmt::format("record of {} data bytes does not match a {}-byte slot", data.size(),
                               out.size()));
  }
  // The slot was checked above: plain stores from here.
  std::uint8_t* const p = out.data();
  store_le<std::uint32_t>(p + Framing::kLengthOffset, static_cast<std::uint32_t>(data.size()));
  store_le<Key>(p + Framing::kKeyOffset, key);
  if (!data.empty()) std::memcpy(p + Framing::kHeaderLen, data.data(), data.size());
  const std::uint64_t end = Framing::kHeaderLen + data.size();
  // Example, data framing with 5 data bytes: size is (12+5+3)&~3 = 20 and the data ends at 17, so
  // 3 zero bytes follow; under journal framing size is 17 and nothing is padded.
  if (end != size) std::memset(out.data() + end, 0, size - end);
}

template <class Framing>
Result<OpenBlock> BlockEngine<Framing>::start_block(std::uint64_t at) const {
  KV_ASSIGN(const MutByteSpan header, out_.span(at, BlockHeader::kSize));
  // Zeroing all 16 bytes leaves flags at kFlagsOpen and the correction count at 0 as well as zero
  // sizes.
  std::memset(header.data(), 0, header.size());
  return OpenBlock{.at = at, .payload = 0, .count = 0};
}

template <class Framing>
Result<std::uint64_t> BlockEngine<Framing>::put_record(const OpenBlock& block, Key key,
                                                       ByteSpan data) const {
  const std::uint64_t size = framed_record_size<Framing>(data.size());
  // The slot starts at block.end(), right behind the counted records, so a second put_record with
  // the same block writes over a record that was never counted.
  KV_ASSIGN(const MutByteSpan slot, out_.span(block.end(), size));
  encode_record(slot, key, data);
  // The offset is relative to the payload start, not absolute.
  return block.payload;
}

template <class Framing>
Status BlockEngine<Framing>::count_records(const OpenBlock& block) const {
  return store_sizes(block.at, block.payload, block.count, block.payload);
}

template <class Framing>
Status BlockEngine<Framing>::store_sizes(std::uint64_t at, std::uint64_t payload,
                                         std::uint64_t count, std::uint64_t uncompressed) const {
  KV_ASSIGN(const MutByteSpan header, out_.span(at, BlockHeader::kSize));
  // The whole header was checked: plain stores into it.
  std::uint8_t* const p = header.data();
  // Only offsets 0, 6 and 8 are stored, so the flags at 4 and the reserved word at 12 keep what
  // they hold; each cast keeps the low bits of its value.
  store_le<std::uint32_t>(p + BlockHeader::kPayloadSizeOffset, static_cast<std::uint32_t>(payload));
  store_le<std::uint16_t>(p + BlockHeader::kRecordCountOffset, static_cast<std::uint16_t>(count));
  store_le<std::uint32_t>(p + BlockHeader::kUncompressedSizeOffset,
                          static_cast<std::uint32_t>(uncompressed));
  return {};
}

template <class Framing>
Status BlockEngine<Framing>::put_record_length(std::uint64_t record_at,
                                               std::uint64_t data_len) const {
  return out_.put_u32(record_at + Framing::kLengthOffset, static_cast<std::uint32_t>(data_len));
}

template <class Framing>
Status BlockEngine<Framing>::put_record_data(std::uint64_t record_at, std::uint64_t data_offset,
                                             ByteSpan part) const {
  // data_offset counts from the first data byte after the 12-byte record header, so the length and
  // key are not touched.
  return out_.put_bytes(record_at + Framing::kHeaderLen + data_offset, part);
}

template <class Framing>
Status BlockEngine<Framing>::pad_record(std::uint64_t record_at, std::uint64_t data_len,
                                        std::uint64_t size) const {
  const std::uint64_t data_end = Framing::kHeaderLen + data_len;
  if (data_end > size) internal_fault("record data runs past its slot");
  KV_ASSIGN(const MutByteSpan padding, out_.span(record_at + data_end, size - data_end));
  if (!padding.empty()) std::memset(padding.data(), 0, padding.size());
  return {};
}

template <class Framing>
Result<Bytes> BlockEngine<Framing>::compress(const OpenBlock& block, std::uint8_t level,
                                             std::uint8_t type) const {
  // Only the counted payload is compressed; records put but not yet counted lie past block.payload
  // and are left out.
  KV_ASSIGN(const MutByteSpan raw, out_.span(block.payload_at(), block.payload));
  return compress_block(raw, level, type);
}

template <class Framing>
BlockHeader BlockEngine<Framing>::sealed_header(const OpenBlock& block,
                                                std::uint64_t compressed_len) {
  // Example: a block with 4096 payload bytes and 10 records compressed to 1200 bytes gives
  // payload_size 1200, flags 3, record_count 10, uncompressed_size 4096.
  return BlockHeader{.payload_size = static_cast<std::uint32_t>(compressed_len),
                     .flags = BlockHeader::kFlagsSealedCompressed,
                     .record_count = static_cast<std::uint16_t>(block.count),
                     .uncompressed_size = static_cast<std::uint32_t>(block.payload)};
}

template <class Framing>
Status BlockEngine<Framing>::write_block(std::uint64_t at, const BlockHeader& header,
                                         ByteSpan payload) const {
  // Where the payload fits, so does the header before it.
  KV_TRY(out_.put_bytes(at + BlockHeader::kSize, payload));
  // encode_to stores 0 in the reserved word, so the sealed header carries no correction count.
  return header.encode_to(out_, at);
}

template <class Framing>
Status BlockEngine<Framing>::move_bytes(std::uint64_t to, std::uint64_t from,
                                        std::uint64_t len) const {
  KV_ASSIGN(const MutByteSpan target, out_.span(to, len));
  // Both spans are checked before memmove runs, so a range partly outside the mapping moves
  // nothing.
  KV_ASSIGN(const MutByteSpan source, out_.span(from, len));
  if (len != 0) std::memmove(target.data(), source.data(), len);
  return {};
}

template class BlockEngine<DataRecordFraming>;
template class BlockEngine<JournalRecordFraming>;

}  // namespace kelvaran
