#include "segment/data_state.h"

#include <algorithm>

#include "segment/record.h"
#include "util/fault.h"

namespace kelvaran {

DataSegmentState DataSegmentState::decode(const Words& w, std::uint64_t data_start) {
  DataSegmentState s;
  s.min_timestamp = w[kStateMinTimestamp];
  s.max_timestamp = w[kStateMaxTimestamp];
  const auto write_end = static_cast<std::uint64_t>(w[kStateWriteEnd]);
  s.used = write_end > data_start ? write_end - data_start : 0;
  s.record_count = static_cast<std::uint64_t>(w[kStateRecordCount]);
  s.raw_bytes = static_cast<std::uint64_t>(w[kStateRawBytes]);
  const auto open = static_cast<std::uint64_t>(w[kStateOpenBlockOffset]);
  if (open != kNoOpenBlock) s.open_block = open;
  s.open_payload = static_cast<std::uint64_t>(w[kStateOpenBlockPayload]);
  s.open_count = static_cast<std::uint64_t>(w[kStateOpenBlockCount]);
  s.invalid_count = static_cast<std::uint64_t>(w[kStateInvalidCount]);
  return s;
}

DataSegmentState::Words DataSegmentState::encode(std::uint64_t data_start) const {
  Words w{};
  w[kStateMinTimestamp] = min_timestamp;
  w[kStateMaxTimestamp] = max_timestamp;
  w[kStateWriteEnd] = static_cast<std::int64_t>(data_start + used);
  w[kStateRecordCount] = static_cast<std::int64_t>(record_count);
  w[kStateRawBytes] = static_cast<std::int64_t>(raw_bytes);
  w[kStateOpenBlockOffset] = static_cast<std::int64_t>(open_block.value_or(kNoOpenBlock));
  w[kStateOpenBlockPayload] = static_cast<std::int64_t>(open_payload);
  w[kStateOpenBlockCount] = static_cast<std::int64_t>(open_count);
  w[kStateInvalidCount] = static_cast<std::int64_t>(invalid_count);
  return w;
}

Status DataSegmentState::encode_to(const ByteWriter& out, std::uint64_t state_at,
                                   std::uint64_t data_start, std::size_t first_word,
                                   std::size_t count) const {
  if (first_word + count > kDataStateWords) internal_fault("state word run past the nine words");
  const Words w = encode(data_start);
  KV_ASSIGN(const MutByteSpan run,
            out.span(state_at + first_word * sizeof(std::int64_t), count * sizeof(std::int64_t)));
  const ByteWriter words(run, "state words");
  for (std::size_t i = 0; i < count; ++i) {
    (void)words.put_i64(i * sizeof(std::int64_t), w[first_word + i]);
  }
  return {};
}

Status DataSegmentState::write_stats(MutByteSpan view, std::uint64_t data_start) const {
  const Words w = encode(data_start);
  return FileHeader::write_state_words(
      view, kFileTypeData, kStateMinTimestamp,
      std::span<const std::int64_t>(w.data() + kStateMinTimestamp, kDataStateHeadWords));
}

Status DataSegmentState::write_open_block(MutByteSpan view) const {
  const Words w = encode(0);
  return FileHeader::write_state_words(
      view, kFileTypeData, kDataStateTailFirstWord,
      std::span<const std::int64_t>(w.data() + kDataStateTailFirstWord, kDataStateTailWords));
}

Status DataSegmentState::write_invalid_count(MutByteSpan view) const {
  const std::array<std::int64_t, 1> word = {static_cast<std::int64_t>(invalid_count)};
  return FileHeader::write_state_words(view, kFileTypeData, kStateInvalidCount, word);
}

void DataSegmentState::count_record(std::int64_t timestamp, std::uint64_t data_len) {
  record_count += 1;
  raw_bytes += data_len + kRecordHeaderLen;
  min_timestamp = std::min(min_timestamp, timestamp);
  max_timestamp = std::max(max_timestamp, timestamp);
}

SegmentStats DataSegmentState::stats(std::uint64_t start_offset) const {
  return SegmentStats{.start_offset = start_offset,
                      .record_count = record_count,
                      .data_size = used,
                      .uncompressed_size = raw_bytes,
                      .invalid_record_count = invalid_count,
                      .min_timestamp = min_timestamp,
                      .max_timestamp = max_timestamp};
}

}  // namespace kelvaran
