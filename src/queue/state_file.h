// The state file of one consumer group: a fixed 4096-byte image holding the
// group's watermark and its outstanding deliveries. This file is the format
// only (layout, encoding, every check of a loaded image); ConsumerState
// (queue/consumer_state.h) owns the mapped file and changes the values.
//
//   offset  size  field
//        0     4  magic "QSTF"
//        4     4  version (u32) 1
//        8     2  state length (u16) 8: the size of the watermark
//       10     8  processed_ts (i64)
//       18     2  pending count (u16), 0 to 226
//       20     1  entry size (u8) 18
//       21  18 n  entries: i64 timestamp, i64 start_time, u8 status, u8 retry_count
//   21+18n        zero to the end of the file
//
// Magic, version, state length and entry size are written once when the file
// is created; every later write rewrites bytes 10 to 4095.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace kelvaran {

// One outstanding delivery. `timestamp` is a record timestamp for a dataset
// queue and a journal sequence for the journal queue.
struct PendingEntry {
  static constexpr std::uint8_t kPending = 0;
  static constexpr std::uint8_t kAcked = 1;  // acknowledged, or given up

  std::int64_t timestamp = 0;
  // Wall-clock seconds of the latest delivery; 0: not running, deliverable now.
  std::int64_t start_time = 0;
  std::uint8_t status = kPending;
  std::uint8_t retry_count = 0;  // redeliveries so far, saturating

  bool operator==(const PendingEntry&) const = default;
};

// The values a state file holds. A valid image has at most kCapacity entries
// with strictly increasing timestamps, all above `processed_ts`.
struct QueueStateValues {
  std::int64_t processed_ts = 0;
  std::vector<PendingEntry> entries;

  bool operator==(const QueueStateValues&) const = default;
};

namespace queue_state_file {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'S', 'T', 'F'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint64_t kFileSize = 4096;

inline constexpr std::size_t kMagicOffset = 0;         // 4 bytes
inline constexpr std::size_t kVersionOffset = 4;       // u32
inline constexpr std::size_t kStateLengthOffset = 8;   // u16
inline constexpr std::size_t kProcessedTsOffset = 10;  // i64
inline constexpr std::size_t kCountOffset = 18;        // u16
inline constexpr std::size_t kEntrySizeOffset = 20;    // u8
inline constexpr std::size_t kEntriesOffset = 21;
inline constexpr std::size_t kHeaderSize = kEntriesOffset;

inline constexpr std::uint16_t kStateLength = 8;
inline constexpr std::uint8_t kEntrySize = 18;
// Within an entry.
inline constexpr std::size_t kEntryTimestampOffset = 0;    // i64
inline constexpr std::size_t kEntryStartTimeOffset = 8;    // i64
inline constexpr std::size_t kEntryStatusOffset = 16;      // u8
inline constexpr std::size_t kEntryRetryCountOffset = 17;  // u8

inline constexpr std::size_t kCapacity = (kFileSize - kEntriesOffset) / kEntrySize;
// Every write after creation covers [kRewriteOffset, kFileSize).
inline constexpr std::size_t kRewriteOffset = kProcessedTsOffset;

static_assert(kProcessedTsOffset == kStateLengthOffset + sizeof(std::uint16_t));
static_assert(kStateLength == sizeof(std::int64_t));
static_assert(kCountOffset == kProcessedTsOffset + kStateLength);
static_assert(kEntriesOffset == kEntrySizeOffset + sizeof(std::uint8_t));
static_assert(kEntryRetryCountOffset + 1 == kEntrySize);
static_assert(kCapacity == 226);
static_assert(kEntriesOffset + kCapacity * kEntrySize == kFileSize - 7);

using Image = std::array<std::uint8_t, kFileSize>;

// The whole file for `values`, header included. The values must satisfy the
// capacity (more entries are an internal fault); order is not checked here.
Image encode(const QueueStateValues& values);

// A decoded image: valid values, and how many stored entries were left out
// to make them so.
struct Decoded {
  QueueStateValues values;
  // Entries whose timestamp did not rise above the watermark and the entries
  // kept before them. A rewrite of bytes 10..4095 cut short leaves a mix of
  // the new image and the old one: the new watermark over old entries that
  // it has passed, or a new count over old zeros. Such an entry has been
  // processed, or it counts as not delivered and is delivered again, so
  // leaving it out keeps the group going and loses no record.
  std::size_t dropped = 0;
};

// Every check a loaded file goes through, in this order: length, magic,
// version, state length, entry size, pending count, then each entry's
// status; entries out of timestamp order are then left out (Decoded). The
// bytes are untrusted; any input gives a value or an error. This is the one
// entry point for parsing a state file.
Result<Decoded> decode(ByteSpan bytes);

// The checks of `decode` up to the pending count, which it returns: what
// makes `bytes` a state image at all, before any entry is read.
Result<std::uint16_t> decode_header(ByteSpan bytes);

// True when `bytes` is what a creation that stopped before its image was
// written leaves behind: an empty file, or one sized to kFileSize and all
// zero. Such a file never held a watermark. Any other content, a short file
// above all, may be what is left of a real state and is not this.
bool is_unwritten(ByteSpan bytes);

}  // namespace queue_state_file

}  // namespace kelvaran
