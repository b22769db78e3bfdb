// Where one record of a dataset sits, as its index entry holds it: the value
// the dataset passes to the journal hook with every write, delete and append.
#pragma once

#include <cstdint>

namespace kelvaran {

// Plain value; owns nothing.
struct IndexInfo {
  std::int64_t timestamp = 0;
  // Global block offset of the record's block; all ones for a deleted or
  // filler entry.
  std::uint64_t block_offset = 0;
  // Position of the record in the block's raw payload, in 4-byte units;
  // 0xFFFF for a deleted or filler entry.
  std::uint16_t in_block = 0;

  bool operator==(const IndexInfo&) const = default;
};

}  // namespace kelvaran
