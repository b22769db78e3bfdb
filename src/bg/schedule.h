// When each background task is next due. Pure bookkeeping over instants the
// caller reads from the clock, so that ticks and delays can be checked
// against any clock; BgTasks keeps one Schedule behind its mutex.
//
// Every deadline saturates: an instant that the monotonic clock cannot
// represent (a huge configured interval) is "never due", and a delay never
// becomes negative.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/clock.h"

namespace kelvaran {

// Idle close and cache eviction run this often.
inline constexpr std::chrono::seconds kIdleCheckInterval{60};
inline constexpr std::chrono::seconds kCacheCheckInterval{60};
// While a claimed retention pass runs, the next delay is at most this.
inline constexpr std::chrono::seconds kRetentionRunningDelay{1};
inline constexpr std::int64_t kSecondsPerDay = 86'400;
inline constexpr std::int64_t kSecondsPerHour = 3'600;

// Seconds from `wall` until the next `hour`:00:00 UTC (hour taken mod 24):
// 1 to 86400; exactly at the hour gives a full day. A wall clock before 1970
// counts as midnight.
std::int64_t seconds_until_retention(WallTime wall, std::uint8_t hour);

// `t` + `d`, or MonoTime::max() ("never") when that is not representable.
MonoTime deadline_after(MonoTime t, std::chrono::nanoseconds d);

// The tasks one tick claimed.
struct ClaimedTasks {
  bool flush = false;
  bool idle = false;
  bool cache = false;
  bool retention = false;
  std::uint64_t count() const { return std::uint64_t{flush} + idle + cache + retention; }
  bool any() const { return count() != 0; }
};

class Schedule {
 public:
  // The first flush falls `flush_interval` after `now`, the first idle and
  // cache checks 60 s after it, retention at the next check hour by `wall`.
  // With `cache_enabled` false the cache task is never claimed.
  Schedule(std::chrono::nanoseconds flush_interval, std::uint8_t retention_check_hour,
           bool cache_enabled, MonoTime now, WallTime wall);

  // Claims every due task that is not already running, moving its last (or
  // next) instant and setting its running flag.
  ClaimedTasks claim(MonoTime now, WallTime wall);
  // Clears the running flags of the tasks one tick claimed.
  void finish(const ClaimedTasks& claimed);
  // Time from `now` until the earliest due task; zero when one is overdue.
  std::chrono::nanoseconds next_delay(MonoTime now) const;

  MonoTime next_retention() const { return next_retention_; }

 private:
  MonoTime flush_due(MonoTime now) const;
  MonoTime idle_due(MonoTime now) const;
  MonoTime cache_due(MonoTime now) const;
  MonoTime retention_due(MonoTime now) const;
  MonoTime retention_instant(MonoTime now, WallTime wall) const;

  std::chrono::nanoseconds flush_interval_;
  std::uint8_t retention_check_hour_;
  bool cache_enabled_;

  MonoTime last_flush_;
  MonoTime last_idle_;
  MonoTime last_cache_;
  MonoTime next_retention_;
  bool flush_running_ = false;
  bool idle_running_ = false;
  bool cache_running_ = false;
  bool retention_running_ = false;
};

}  // namespace kelvaran
