// What the nine state words of a data segment's header mean, as one typed
// value, and the three runs in which a segment writes them back in place.
// The words themselves, in their stored order, are DataHeaderState
// (header.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "header.h"
#include "segment/record.h"
#include "segment/stats.h"
#include "util/byte_reader.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/fault.h"

namespace kelvaran {

// Writes touch the words in three runs: the statistics (0..4) after every
// record, the open block (5..7) when it changes, and the invalid count (8).
inline constexpr std::size_t kDataStateHeadWords = 5;
inline constexpr std::size_t kDataStateTailFirstWord = kStateOpenBlockOffset;
inline constexpr std::size_t kDataStateTailWords = 3;
static_assert(kDataStateTailFirstWord == kDataStateHeadWords);
static_assert(kDataStateTailFirstWord + kDataStateTailWords == kStateInvalidCount);

// State word 5 when no block is open.
inline constexpr std::uint64_t kNoOpenBlock = std::numeric_limits<std::uint64_t>::max();

// A plain value. The write end is kept relative to the data start (`used`),
// so decoding and encoding take the header length that separates the two.
struct DataSegmentState {
  // The words as the header holds them.
  using Words = DataHeaderState;

  std::int64_t min_timestamp = std::numeric_limits<std::int64_t>::max();
  std::int64_t max_timestamp = std::numeric_limits<std::int64_t>::min();
  // Bytes of the data area in use: write end minus data start.
  std::uint64_t used = 0;
  std::uint64_t record_count = 0;
  std::uint64_t raw_bytes = 0;  // data length + 12 per record
  // The open block's offset from the data start; nothing when none is open.
  std::optional<std::uint64_t> open_block;
  std::uint64_t open_payload = 0;
  std::uint64_t open_count = 0;
  std::uint64_t invalid_count = 0;

  bool operator==(const DataSegmentState&) const = default;

  // The words as a header holds them; a write end below the data start
  // reads as nothing used. Words 5..7 are taken as they are: the segment
  // checks them against its open block before relying on them.
  static DataSegmentState decode(const Words& words, std::uint64_t data_start);
  Words encode(std::uint64_t data_start) const {
    return Words{.min_timestamp = min_timestamp,
                 .max_timestamp = max_timestamp,
                 .write_end = static_cast<std::int64_t>(data_start + used),
                 .record_count = static_cast<std::int64_t>(record_count),
                 .raw_bytes = static_cast<std::int64_t>(raw_bytes),
                 .open_block_offset = static_cast<std::int64_t>(open_block.value_or(kNoOpenBlock)),
                 .open_block_payload = static_cast<std::int64_t>(open_payload),
                 .open_block_count = static_cast<std::int64_t>(open_count),
                 .invalid_count = static_cast<std::int64_t>(invalid_count)};
  }

  // Words first_word .. first_word + count - 1 into the state area at
  // `state_at` of `out`, with no check of the header: for a segment that
  // resolved its state area once. InvalidData "state words: ...", nothing
  // written, when they do not fit.
  Status encode_to(const ByteWriter& out, std::uint64_t state_at, std::uint64_t data_start,
                   std::size_t first_word, std::size_t count) const;

  // As encode_to, for a state area whose nine words are known to lie
  // inside the mapping (checked when it was mapped): plain stores, in word
  // order, at `state_area`. Inline, so that a run of constant words stores
  // only what it names: every record writes two runs.
  static void store_word(std::uint8_t* state_area, std::size_t word, std::int64_t value) {
    store_le<std::int64_t>(state_area + word * sizeof(std::int64_t), value);
  }
  void store_words(std::uint8_t* state_area, std::uint64_t data_start, std::size_t first_word,
                   std::size_t count) const {
    if (first_word + count > kDataStateWords) internal_fault("state word run past the nine words");
    const DataStateWords w = data_state_words(encode(data_start));
    for (std::size_t i = first_word; i < first_word + count; ++i) {
      store_le<std::int64_t>(state_area + i * sizeof(std::int64_t), w[i]);
    }
  }

  // The two runs every record add stores, each as store_words stores it
  // (word by word, in ascending order) with the words computed in place
  // rather than all nine encoded: the statistics (0..4), and the open-block
  // words (5..7), which need an open block.
  void store_stats_words(std::uint8_t* state_area, std::uint64_t data_start) const {
    static_assert(kStateMinTimestamp == 0 && kStateMaxTimestamp == 1 && kStateWriteEnd == 2 &&
                  kStateRecordCount == 3 && kStateRawBytes == 4 && kDataStateHeadWords == 5);
    store_word(state_area, kStateMinTimestamp, min_timestamp);
    store_word(state_area, kStateMaxTimestamp, max_timestamp);
    store_word(state_area, kStateWriteEnd, static_cast<std::int64_t>(data_start + used));
    store_word(state_area, kStateRecordCount, static_cast<std::int64_t>(record_count));
    store_word(state_area, kStateRawBytes, static_cast<std::int64_t>(raw_bytes));
  }
  void store_open_block_words(std::uint8_t* state_area) const {
    static_assert(kStateOpenBlockOffset == kDataStateTailFirstWord &&
                  kStateOpenBlockPayload == kStateOpenBlockOffset + 1 &&
                  kStateOpenBlockCount == kStateOpenBlockOffset + 2 && kDataStateTailWords == 3);
    store_word(state_area, kStateOpenBlockOffset, static_cast<std::int64_t>(*open_block));
    store_word(state_area, kStateOpenBlockPayload, static_cast<std::int64_t>(open_payload));
    store_word(state_area, kStateOpenBlockCount, static_cast<std::int64_t>(open_count));
  }

  // The in-place writes of the three runs, with the header's checks; a
  // failed check writes nothing.
  Status write_stats(MutByteSpan view, std::uint64_t data_start) const;
  Status write_open_block(MutByteSpan view) const;
  Status write_invalid_count(MutByteSpan view) const;

  // A record of `data_len` bytes taken at `timestamp` (sizes are the
  // caller's).
  void count_record(std::int64_t timestamp, std::uint64_t data_len) {
    record_count += 1;
    raw_bytes += data_len + kRecordHeaderLen;
    min_timestamp = std::min(min_timestamp, timestamp);
    max_timestamp = std::max(max_timestamp, timestamp);
  }
  void clear_open_block() {
    open_block.reset();
    open_payload = 0;
    open_count = 0;
  }

  // The statistics of the segment starting at `start_offset`.
  SegmentStats stats(std::uint64_t start_offset) const;
};

}  // namespace kelvaran
