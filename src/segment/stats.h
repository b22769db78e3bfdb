// The statistics of a data segment and how the segment set hands over those
// of the segments it rolls past (the dataset state file keeps the totals).
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "util/error.h"

namespace kelvaran {

// The statistics of one data segment, built by the segment set.
struct SegmentStats {
  std::uint64_t start_offset = 0;  // global data offset of the segment
  std::uint64_t record_count = 0;
  std::uint64_t data_size = 0;          // used data-area bytes
  std::uint64_t uncompressed_size = 0;  // raw bytes: data length + 12 per record
  std::uint64_t invalid_record_count = 0;
  std::int64_t min_timestamp = std::numeric_limits<std::int64_t>::max();
  std::int64_t max_timestamp = std::numeric_limits<std::int64_t>::min();
};

// How the segment set hands over the statistics of segments it rolls past.
class SegmentStatsObserver {
 public:
  virtual ~SegmentStatsObserver() = default;
  // Start offset of the first segment not yet in the totals.
  virtual std::uint64_t stats_watermark() const = 0;
  // Adds `segments` (those with starts in [old watermark, new_watermark)) to
  // the totals and moves the watermark.
  virtual Status add_segment_stats(std::uint64_t new_watermark,
                                   std::span<const SegmentStats> segments) = 0;
};

}  // namespace kelvaran
