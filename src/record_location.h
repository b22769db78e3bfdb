// Where a record lives: the global offset of its block (the segment's start
// offset plus the block's offset from that segment's data start) and its
// position in the block's raw payload in 4-byte units. Shared by the data
// segments, which produce it, and the index, which stores it.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace kelvaran {

struct RecordLocation {
  std::uint64_t block_offset = 0;
  std::uint16_t in_block = 0;

  // The sentinel for deleted and filler entries; never returned by a write.
  static constexpr RecordLocation sentinel() {
    return {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint16_t>::max()};
  }
  // The one test for "no record here" (a deleted or filler entry). It looks
  // at the block offset alone: no block starts at all ones, so nothing could
  // be read there whatever `in_block` holds.
  constexpr bool is_sentinel() const {
    return block_offset == std::numeric_limits<std::uint64_t>::max();
  }
  friend constexpr bool operator==(const RecordLocation&, const RecordLocation&) = default;
};

// A record as reads, queries and polls return it (for the journal the first
// member is the sequence).
struct Record {
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const Record&, const Record&) = default;
};

struct RecordLength {
  std::int64_t timestamp = 0;
  std::uint32_t length = 0;
  friend constexpr bool operator==(const RecordLength&, const RecordLength&) = default;
};

// The largest record data a dataset accepts.
inline constexpr std::uint32_t kMaxRecordDataLen = 4u << 20;

}  // namespace kelvaran
