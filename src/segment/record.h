// Records inside a block's raw payload, and the hot-block slot through which a
// query cursor keeps the last block it decoded.
//
// A record sits at a 4-byte-aligned position of the raw payload:
//   0  data length u32    4  timestamp i64    12  data, then zero padding up
//   to the next multiple of 4.
// Its position within the block is its byte offset divided by 4 (u16).
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_engine.h"
#include "cache.h"
#include "record_location.h"
#include "segment/record_sink.h"
#include "util/bytes.h"
#include "util/error.h"

namespace kelvaran {

// The framing of the block engine's data records (block_engine.h).
inline constexpr std::uint64_t kRecordLenOffset = DataRecordFraming::kLengthOffset;     // u32
inline constexpr std::uint64_t kRecordTimestampOffset = DataRecordFraming::kKeyOffset;  // i64
inline constexpr std::uint64_t kRecordHeaderLen = DataRecordFraming::kHeaderLen;
inline constexpr std::uint64_t kRecordAlign = DataRecordFraming::kAlign;
// Records up to this size on disk share the open raw block; a larger one is
// compressed into a block of its own. It is also the open block's capacity.
inline constexpr std::uint64_t kPendingBlockCapacity = 256u << 10;
static_assert(kRecordTimestampOffset + sizeof(std::int64_t) == kRecordHeaderLen);
// Every position inside a full open block fits the 16-bit in-block position.
static_assert(kPendingBlockCapacity / kRecordAlign <= 0x10000);

// Size on disk of a record with `data_len` bytes of data, without the limit
// check: 12 + data_len rounded up to a multiple of 4.
constexpr std::uint64_t record_size_unchecked(std::uint64_t data_len) {
  return framed_record_size<DataRecordFraming>(data_len);
}
static_assert(record_size_unchecked(0) == 12 && record_size_unchecked(1) == 16);

// The largest raw payload a data segment writes under block `flags`: an open
// or shared sealed block holds at most the open block's capacity, a
// single-record block one record of the largest allowed size. Decoding stops
// there whatever a (possibly damaged) header claims.
std::uint64_t max_raw_payload_size(std::uint16_t flags);

// InvalidData "record data_len exceeds 4MiB limit".
std::unexpected<Error> record_data_len_error();

// The size on disk, or record_data_len_error(). Inline: every record add
// asks, and within the limit the answer is arithmetic.
inline Result<std::uint64_t> checked_record_size(std::uint64_t data_len) {
  if (data_len > kMaxRecordDataLen) [[unlikely]]
    return record_data_len_error();
  return record_size_unchecked(data_len);
}

// Writes a whole record (header, data, zero padding) into `out`, whose size
// must be record_size_unchecked(data.size()): the caller has checked room.
void encode_record(MutByteSpan out, std::int64_t timestamp, ByteSpan data);

// Which texts an out-of-bounds record position reports. Every extraction
// uses the "hot block: " texts except a cache hit of a plain segment read.
enum class RecordBoundsText { HotBlock, Plain };

// The record at `in_block` of a raw payload (a decoded block, the open block
// in the mapping, ...); copies only that record's data. Out-of-bounds
// positions are InvalidData "hot block: record index out of bounds" and
// "hot block: record data out of bounds" (without the prefix for Plain).
Result<Record> read_record_from_payload(ByteSpan payload, std::uint16_t in_block,
                                        RecordBoundsText text = RecordBoundsText::HotBlock);
// The same checks, then the record's data copied once into what `sink`
// gives (record_sink_refused() when it gives nothing).
Status copy_record_from_payload(ByteSpan payload, std::uint16_t in_block, RecordSink sink,
                                RecordBoundsText text = RecordBoundsText::HotBlock);
// The data length of that record, once the record is known to lie inside
// the payload (same texts as above).
Result<std::uint32_t> read_length_from_payload(ByteSpan payload, std::uint16_t in_block,
                                               RecordBoundsText text = RecordBoundsText::HotBlock);

// One query cursor's memory of the last sealed block it decoded. It holds the
// block weakly: the block stays alive only while the cache (or a read in
// progress) holds it. Plain value, owned by the cursor; no locking.
struct HotBlock {
  bool valid = false;
  BlockKey key;
  WeakDecodedBlock block;

  // Remembers `block` under `key`, releasing the previous weak handle.
  void store(const BlockKey& new_key, const DecodedBlock& new_block);
  // The remembered block when the slot holds `wanted` and the block is still
  // alive; null otherwise.
  DecodedBlock get(const BlockKey& wanted) const;
};

}  // namespace kelvaran
