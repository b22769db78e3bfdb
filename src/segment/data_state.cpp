/*
 * Converts a data segment's nine header state words to and from the typed DataSegmentState, and
 * writes chosen runs of them back. decode and encode turn the absolute write end into `used`,
 * measured from the data start, and back again. encode_to and each write_* method encode all nine
 * words and then store only the run they name.
 */
#include "segment/data_state.h"

#include <algorithm>

#include "segment/record.h"
#include "util/fault.h"

namespace kelvaran {

DataSegmentState DataSegmentState::decode(const Words& w, std::uint64_t data_start) {
  DataSegmentState s;
  s.min_timestamp = w.min_timestamp;
  s.max_timestamp = w.max_timestamp;
  const auto write_end = static_cast<std::uint64_t>(w.write_end);
  // A write end at or below data_start gives used 0: write_end 40 with data_start 64 yields 0
  // rather than wrapping.
  s.used = write_end > data_start ? write_end - data_start : 0;
  s.record_count = static_cast<std::uint64_t>(w.record_count);
  s.raw_bytes = static_cast<std::uint64_t>(w.raw_bytes);
  const auto open = static_cast<std::uint64_t>(w.open_block_offset);
  // Only the kNoOpenBlock sentinel leaves open_block empty; any other word is kept as it stands.
  if (open != kNoOpenBlock) s.open_block = open;
  s.open_payload = static_cast<std::uint64_t>(w.open_block_payload);
  s.open_count = static_cast<std::uint64_t>(w.open_block_count);
  s.invalid_count = static_cast<std::uint64_t>(w.invalid_count);
  return s;
}

Status DataSegmentState::encode_to(const ByteWriter& out, std::uint64_t state_at,
                                   std::uint64_t data_start, std::size_t first_word,
                                   std::size_t count) const {
  // The run is checked before any span is requested, so a bad run faults rather than writing part
  // of it.
  if (first_word + count > kDataStateWords) internal_fault("state word run past the nine words");
  const DataStateWords w = data_state_words(encode(data_start));
  // Word i lies at state_at + 8*i: first_word 5 with count 3 covers bytes state_at+40 up to
  // state_at+64.
  KV_ASSIGN(const MutByteSpan run,
            out.span(state_at + first_word * sizeof(std::int64_t), count * sizeof(std::int64_t)));
  const ByteWriter words(run, "state words");
  for (std::size_t i = 0; i < count; ++i) {
    (void)words.put_i64(i * sizeof(std::int64_t), w[first_word + i]);
  }
  return {};
}

Status DataSegmentState::write_stats(MutByteSpan view, std::uint64_t data_start) const {
  const DataStateWords w = data_state_words(encode(data_start));
  return FileHeader::write_state_words(
      view, kFileTypeData, kStateMinTimestamp,
      std::span<const std::int64_t>(w.data() + kStateMinTimestamp, kDataStateHeadWords));
}

Status DataSegmentState::write_open_block(MutByteSpan view) const {
  // data_start is passed as 0 because words 5..7 do not depend on it; only the write end does.
  const DataStateWords w = data_state_words(encode(0));
  return FileHeader::write_state_words(
      view, kFileTypeData, kDataStateTailFirstWord,
      std::span<const std::int64_t>(w.data() + kDataStateTailFirstWord, kDataStateTailWords));
}

Status DataSegmentState::write_invalid_count(MutByteSpan view) const {
  // Only word 8 is written, so the other words stay as they are.
  const std::array<std::int64_t, 1> word = {static_cast<std::int64_t>(invalid_count)};
  return FileHeader::write_state_words(view, kFileTypeData, kStateInvalidCount, word);
}

SegmentStats DataSegmentState::stats(std::uint64_t start_offset) const {
  // data_size is the relative `used`, not the absolute write end.
  return SegmentStats{.start_offset = start_offset,
                      .record_count = record_count,
                      .data_size = used,
                      .uncompressed_size = raw_bytes,
                      .invalid_record_count = invalid_count,
                      .min_timestamp = min_timestamp,
                      .max_timestamp = max_timestamp};
}

}  // namespace kelvaran
