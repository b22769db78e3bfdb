/*
 * Converts the wall clock into a dataset's own timestamp unit and derives the expiry threshold
 * from a retention window. With a unit, the threshold trails the current time and is raised to the
 * state file's retention floor when one is set. Without a unit, it trails the newest written
 * timestamp instead.
 */
#include "dataset/retention.h"

#include <chrono>
#include <limits>

#include "dataset/state_file.h"
#include "util/checked.h"
#include "util/clock.h"

namespace kelvaran {

namespace {
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
}  // namespace

Result<std::int64_t> wall_clock_timestamp(std::uint64_t units_per_second) {
  const WallTime now = clock().wall();
  if (now.count() < 0) return fail_invalid("system time is before Unix epoch");
  // Nanoseconds in an i64 cannot hold more seconds than i64::MAX; the check
  // stays for clocks of a wider type.
  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  if (seconds > static_cast<std::uint64_t>(kI64Max)) {
    return fail_invalid("system time exceeds i64 Unix timestamp range");
  }
  if (units_per_second == 0) return static_cast<std::int64_t>(seconds);
  // An empty product means the u64 multiply overflowed. A product that fits u64 but passes
  // i64::MAX is refused as well.
  const auto product = checked_mul<std::uint64_t>(seconds, units_per_second);
  if (!product || *product > static_cast<std::uint64_t>(kI64Max)) {
    return fail_invalid("wall-clock timestamp exceeds i64 timestamp range");
  }
  return static_cast<std::int64_t>(*product);
}

Result<std::optional<std::int64_t>> retention_threshold(const RetentionInputs& in) {
  if (in.window == 0) return std::nullopt;
  if (in.window > static_cast<std::uint64_t>(kI64Max)) {
    return fail_invalid("retention_window {} exceeds i64 range", in.window);
  }
  const auto window = static_cast<std::int64_t>(in.window);
  if (in.units_per_second != 0) {
    KV_ASSIGN(const std::int64_t now, wall_clock_timestamp(in.units_per_second));
    // Example: now 1000 and window 300 give 700. A floor of 800 then raises the result to 800,
    // while kNoRetentionFloor leaves it at 700.
    const std::int64_t t = saturating_sub(now, window);
    if (in.retention_floor == DatasetStateFile::kNoRetentionFloor) return t;
    return std::max(t, in.retention_floor);
  }
  // In legacy mode with nothing written yet there is no reference point, so nothing expires.
  if (!in.latest_written) return std::nullopt;
  return saturating_sub(*in.latest_written, window);
}

}  // namespace kelvaran
