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
struct RecordAt {
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
};

[[gnu::always_inline]] inline Result<RecordAt> locate_record(ByteSpan payload,
                                                             std::uint16_t in_block,
                                                             RecordBoundsText text) {
  const std::uint64_t offset = std::uint64_t{in_block} * kRecordAlign;
  const std::uint64_t size = payload.size();
  if (size < offset + kRecordHeaderLen) [[unlikely]] {
    return fail_invalid("{}record index out of bounds", prefix_of(text));
  }
  const std::uint32_t len = load_u32(payload.data() + offset + kRecordLenOffset);
  // A length is only an answer when its record is there: a damaged block
  // (a sealed one whose flags were cleared, say) holds arbitrary words.
  if (size - offset - kRecordHeaderLen < len) [[unlikely]] {
    return fail_invalid("{}record data out of bounds", prefix_of(text));
  }
  return RecordAt{offset, len};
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

struct RecordView {
  std::int64_t timestamp = 0;
  ByteSpan data;
};

[[gnu::always_inline]] inline Result<RecordView> record_view_in(ByteSpan payload,
                                                                std::uint16_t in_block,
                                                                RecordBoundsText text) {
  KV_ASSIGN(const RecordAt r, locate_record(payload, in_block, text));
  const std::uint8_t* at = payload.data() + r.offset;
  // A record mostly spans two cache lines and is read whole: asking for the
  // second now lets its miss overlap the header's.
  if (r.offset + kCacheLine < payload.size()) __builtin_prefetch(at + kCacheLine);
  return RecordView{load_le<std::int64_t>(at + kRecordTimestampOffset),
                    ByteSpan(at + kRecordHeaderLen, r.len)};
}

}  // namespace

Result<Record> read_record_from_payload(ByteSpan payload, std::uint16_t in_block,
                                        RecordBoundsText text) {
  KV_ASSIGN(const RecordView view, record_view_in(payload, in_block, text));
  Record record;
  record.timestamp = view.timestamp;
  record.data.assign(view.data.begin(), view.data.end());
  return record;
}

Status copy_record_from_payload(ByteSpan payload, std::uint16_t in_block, RecordSink sink,
                                RecordBoundsText text) {
  KV_ASSIGN(const RecordView view, record_view_in(payload, in_block, text));
  std::uint8_t* out = sink(view.timestamp, view.data.size());
  if (out == nullptr) return fail(record_sink_refused());
  if (!view.data.empty()) std::memcpy(out, view.data.data(), view.data.size());
  return {};
}

Result<std::uint32_t> read_length_from_payload(ByteSpan payload, std::uint16_t in_block,
                                               RecordBoundsText text) {
  KV_ASSIGN(const RecordAt r, locate_record(payload, in_block, text));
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
