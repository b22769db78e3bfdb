// Slot arithmetic of the continuous index mode. From a base timestamp upward
// the timestamps are cut into runs of n = (index_segment_size - 128) / 32;
// each run is one segment whose start is the run's first timestamp, and the
// entry of t sits at position t - start. Pure functions; the Index keeps the
// base and the segments (index/index.h).
#pragma once

#include <cstdint>

#include "util/checked.h"
#include "util/error.h"

namespace kelvaran {

// n for a segment size: InvalidData for a size that holds no entry.
Result<std::uint64_t> continuous_slots_per_segment(std::uint64_t segment_size);

// The start of the run holding `t`: t - ((t - base) mod n), computed in 128
// bits since t - base may leave the 64-bit range. The caller guarantees
// base <= t and n > 0.
Result<std::int64_t> continuous_run_start(std::int64_t base, std::uint64_t n, std::int64_t t);

// The last timestamp of the run starting at `start`, saturated at the i64
// limit.
std::int64_t continuous_run_last(std::int64_t start, std::uint64_t n);

}  // namespace kelvaran
