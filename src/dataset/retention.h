// Wall-clock timestamps in a dataset's own unit and the retention threshold
// below which its records count as expired. Plain functions of their inputs:
// the dataset supplies its window, unit and state, the clock comes from
// util/clock.h.
#pragma once

#include <cstdint>
#include <optional>

#include "util/error.h"

namespace kelvaran {

// The current wall clock as whole Unix seconds times `units_per_second`
// (whole seconds when it is 0); the fraction is dropped first. InvalidData
// "system time is before Unix epoch", "system time exceeds i64 Unix
// timestamp range" or "wall-clock timestamp exceeds i64 timestamp range".
Result<std::int64_t> wall_clock_timestamp(std::uint64_t units_per_second);

struct RetentionInputs {
  std::uint64_t window = 0;  // timestamp units; 0: no retention
  std::uint64_t units_per_second = 0;
  std::int64_t retention_floor = 0;  // the state file's; i64::MAX: unset
  std::optional<std::int64_t> latest_written;
};

// The timestamp below which records are expired; nothing without one.
// With a unit: now − window, raised to the floor when one is set. Without
// ("legacy"): latest written − window, the floor unused. Both saturate.
// InvalidData "retention_window {} exceeds i64 range" and the clock errors.
Result<std::optional<std::int64_t>> retention_threshold(const RetentionInputs& in);

}  // namespace kelvaran
