#include "segment/record.h"

#include <cstring>

#include <fmt/format.h>

#include "block.h"
#include "util/checked.h"
#include "util/fault.h"

namespace kelvaran {

namespace {

constexpr std::string_view kHotPrefix = "hot block: ";

std::string_view prefix_of(RecordBoundsText text) {
  return text == RecordBoundsText::HotBlock ? kHotPrefix : std::string_view();
}

// Where the record at `in_block` lies: its byte offset and data length,
// once the whole record is known to lie inside the payload. Every read,
// every cursor step and every length read goes through here, so the checks
// are spelled out on the raw span: the offset is below 2^18 and the header
// is known to fit before the length is read, so nothing can overflow.
// The answer is a plain struct, never a Result: a cursor step builds and
// reads it once a record, and a Result's value goes through the stack.
struct RecordAt {
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  enum class Fault : std::uint8_t { None, Index, Data } fault = Fault::None;
};

[[gnu::always_inline]] inline RecordAt locate_record(ByteSpan payload, std::uint16_t in_block) {
  const std::uint64_t offset = std::uint64_t{in_block} * kRecordAlign;
  const std::uint64_t size = payload.size();
  if (size < offset + kRecordHeaderLen) [[unlikely]] {
    return {.fault = RecordAt::Fault::Index};
  }
  const std::uint32_t len = load_u32(payload.data() + offset + kRecordLenOffset);
  // A length is only an answer when its record is there: a damaged block
  // (a sealed one whose flags were cleared, say) holds arbitrary words.
  if (size - offset - kRecordHeaderLen < len) [[unlikely]] {
    return {.fault = RecordAt::Fault::Data};
  }
  return {.offset = offset, .len = len};
}

[[gnu::cold]] [[gnu::noinline]] std::unexpected<Error> record_fault(RecordAt::Fault fault,
                                                                    RecordBoundsText text) {
  if (fault == RecordAt::Fault::Index) {
    return fail_invalid("{}record index out of bounds", prefix_of(text));
  }
  return fail_invalid("{}record data out of bounds", prefix_of(text));
}

}  // namespace

std::unexpected<Error> record_data_len_error() {
  return fail_invalid("record data_len exceeds 4MiB limit");
}

void encode_record(MutByteSpan out, std::int64_t timestamp, ByteSpan data) {
  const std::uint64_t size = record_size_unchecked(data.size());
  if (out.size() != size || data.size() > kMaxRecordDataLen) {
    internal_fault(fmt::format("record of {} data bytes does not match a {}-byte slot", data.size(),
                               out.size()));
  }
  BlockEngine<DataRecordFraming>::encode_record(out, timestamp, data);
}

namespace {

constexpr std::uint64_t kCacheLine = 64;

// The first byte of the record `r` locates in `payload`, with the record's
// second cache line asked for: a record mostly spans two and is read whole,
// so the second's miss overlaps the header's.
[[gnu::always_inline]] inline const std::uint8_t* record_start(ByteSpan payload,
                                                               const RecordAt& r) {
  const std::uint8_t* at = payload.data() + r.offset;
  if (r.offset + kCacheLine < payload.size()) __builtin_prefetch(at + kCacheLine);
  return at;
}

}  // namespace

Result<Record> read_record_from_payload(ByteSpan payload, std::uint16_t in_block,
                                        RecordBoundsText text) {
  const RecordAt r = locate_record(payload, in_block);
  if (r.fault != RecordAt::Fault::None) [[unlikely]]
    return record_fault(r.fault, text);
  const std::uint8_t* at = record_start(payload, r);
  Record record;
  record.timestamp = load_le<std::int64_t>(at + kRecordTimestampOffset);
  record.data.assign(at + kRecordHeaderLen, at + kRecordHeaderLen + r.len);
  return record;
}

Status copy_record_from_payload(ByteSpan payload, std::uint16_t in_block, RecordSink sink,
                                RecordBoundsText text) {
  const RecordAt r = locate_record(payload, in_block);
  if (r.fault != RecordAt::Fault::None) [[unlikely]]
    return record_fault(r.fault, text);
  const std::uint8_t* at = record_start(payload, r);
  std::uint8_t* out = sink(load_le<std::int64_t>(at + kRecordTimestampOffset), r.len);
  if (out == nullptr) return fail(record_sink_refused());
  if (r.len != 0) std::memcpy(out, at + kRecordHeaderLen, r.len);
  return {};
}

Result<std::uint32_t> read_length_from_payload(ByteSpan payload, std::uint16_t in_block,
                                               RecordBoundsText text) {
  const RecordAt r = locate_record(payload, in_block);
  if (r.fault != RecordAt::Fault::None) [[unlikely]]
    return record_fault(r.fault, text);
  return r.len;
}

void HotBlock::store(const BlockKey& new_key, const DecodedBlock& new_block) {
  valid = true;
  key = new_key;
  block = new_block;
}

DecodedBlock HotBlock::get(const BlockKey& wanted) const {
  if (!valid || !(key == wanted)) return nullptr;
  return block.lock();
}

std::uint64_t max_raw_payload_size(std::uint16_t flags) {
  if ((flags & BlockHeader::kSingleRecord) != 0) return record_size_unchecked(kMaxRecordDataLen);
  return kPendingBlockCapacity;
}

}  // namespace kelvaran
