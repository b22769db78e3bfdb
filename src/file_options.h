// The sizing and compression settings shared by every kind of segment file
// (data and index): how large a new file starts, how large it may grow, and
// the codec its blocks and header record.
#pragma once

#include <cstdint>

#include "codec.h"

namespace kelvaran {

struct SegmentFileOptions {
  // The largest a file may grow. A data segment set also spans exactly this
  // many global offsets with each segment.
  std::uint64_t segment_size = 0;
  // The size of a new file (an index segment rounds it down to whole entries).
  std::uint64_t initial_size = 0;
  std::uint8_t compress_level = 0;
  CompressType compress_type = CompressType::Zstd;
};

}  // namespace kelvaran
