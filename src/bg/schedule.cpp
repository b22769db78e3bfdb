/*
 * Works out when each of the four background tasks is next due, from last-run instants, running
 * flags and the wall-clock retention hour. claim marks each due task as running and moves its
 * instant forward. finish clears those flags again. next_delay takes the earliest due instant, and
 * measures a running task's due from now, so a task in progress does not read as overdue. Every
 * instant passes through deadline_after, so an overflowing deadline becomes never.
 */
#include "bg/schedule.h"

#include <algorithm>

#include "util/checked.h"

namespace kelvaran {

namespace {

constexpr MonoTime kNever = MonoTime::max();

// A never-due instant is not claimed, even when now equals MonoTime::max().
bool is_due(MonoTime now, MonoTime due) { return due != kNever && now >= due; }

}  // namespace

// With hour 3: at 02:00 UTC, s = 7200 and t = 10800, giving 3600. At 05:00 it gives 10800 - 18000
// + 86400 = 79200. At exactly 03:00, t == s gives 86400, so a pass claimed on the hour is not due
// again at once.
std::int64_t seconds_until_retention(WallTime wall, std::uint8_t hour) {
  const std::int64_t epoch_s =
      wall.count() < 0 ? 0 : std::chrono::floor<std::chrono::seconds>(wall).count();
  const std::int64_t s = epoch_s % kSecondsPerDay;
  const std::int64_t t = static_cast<std::int64_t>(hour % 24) * kSecondsPerHour;
  return t > s ? t - s : t - s + kSecondsPerDay;
}

MonoTime deadline_after(MonoTime t, std::chrono::nanoseconds d) {
  if (t == kNever) return kNever;
  // A zero or negative delay is due at t itself, so a zero flush interval makes flush due on every
  // tick.
  if (d <= std::chrono::nanoseconds::zero()) return t;
  const auto sum = checked_add(t.time_since_epoch().count(), d.count());
  if (!sum || *sum == kNever.time_since_epoch().count()) return kNever;
  return MonoTime(std::chrono::nanoseconds(*sum));
}

Schedule::Schedule(std::chrono::nanoseconds flush_interval, std::uint8_t retention_check_hour,
                   bool cache_enabled, MonoTime now, WallTime wall)
    : flush_interval_(std::max(flush_interval, std::chrono::nanoseconds::zero())),
      retention_check_hour_(retention_check_hour),
      cache_enabled_(cache_enabled),
      last_flush_(now),
      last_idle_(now),
      last_cache_(now),
      next_retention_(retention_instant(now, wall)) {}

MonoTime Schedule::retention_instant(MonoTime now, WallTime wall) const {
  return deadline_after(now,
                        std::chrono::seconds(seconds_until_retention(wall, retention_check_hour_)));
}

MonoTime Schedule::flush_due(MonoTime now) const {
  // While flush runs, its due is counted from now, so a running task makes next_delay zero only
  // when its interval is zero.
  return deadline_after(flush_running_ ? now : last_flush_, flush_interval_);
}
MonoTime Schedule::idle_due(MonoTime now) const {
  return deadline_after(idle_running_ ? now : last_idle_, kIdleCheckInterval);
}
MonoTime Schedule::cache_due(MonoTime now) const {
  return deadline_after(cache_running_ ? now : last_cache_, kCacheCheckInterval);
}
MonoTime Schedule::retention_due(MonoTime now) const {
  return retention_running_ ? deadline_after(now, kRetentionRunningDelay) : next_retention_;
}

ClaimedTasks Schedule::claim(MonoTime now, WallTime wall) {
  ClaimedTasks c;
  // The last instant becomes now, not the missed due time. With a 10 s interval and a tick 25 s
  // after the last flush, the next flush falls 10 s on, with no catch-up runs.
  if (!flush_running_ && is_due(now, deadline_after(last_flush_, flush_interval_))) {
    last_flush_ = now;
    flush_running_ = c.flush = true;
  }
  if (!idle_running_ && is_due(now, deadline_after(last_idle_, kIdleCheckInterval))) {
    last_idle_ = now;
    idle_running_ = c.idle = true;
  }
  if (cache_enabled_ && !cache_running_ &&
      is_due(now, deadline_after(last_cache_, kCacheCheckInterval))) {
    last_cache_ = now;
    cache_running_ = c.cache = true;
  }
  if (!retention_running_ && is_due(now, next_retention_)) {
    next_retention_ = retention_instant(now, wall);
    retention_running_ = c.retention = true;
  }
  return c;
}

void Schedule::finish(const ClaimedTasks& claimed) {
  if (claimed.flush) flush_running_ = false;
  if (claimed.idle) idle_running_ = false;
  if (claimed.cache) cache_running_ = false;
  if (claimed.retention) retention_running_ = false;
}

std::chrono::nanoseconds Schedule::next_delay(MonoTime now) const {
  MonoTime earliest = std::min({flush_due(now), idle_due(now), retention_due(now)});
  if (cache_enabled_) earliest = std::min(earliest, cache_due(now));
  if (earliest <= now) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(
      saturating_sub(earliest.time_since_epoch().count(), now.time_since_epoch().count()));
}

}  // namespace kelvaran
