// Wall and monotonic clocks. Components read time only through these
// functions so that tests can install a manual clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvaran {

using MonoTime = std::chrono::steady_clock::time_point;
// Signed nanoseconds since the Unix epoch (negative before it).
using WallTime = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall() const = 0;
  virtual MonoTime monotonic() const = 0;
  // The monotonic clock at the resolution of the system's tick, for
  // last-access stamps taken on every read: cheaper to read, never ahead of
  // monotonic(), behind it by at most a tick.
  virtual MonoTime monotonic_coarse() const { return monotonic(); }
};

// The process clock: the system's unless a test installed another.
const Clock& clock();

// Unix time in milliseconds: whole seconds * 1000 + sub-second ns / 1e6; 0 before the epoch.
std::uint64_t unix_millis();
// Whole Unix seconds; 0 before the epoch.
std::uint64_t unix_seconds();
inline MonoTime mono_now() { return clock().monotonic(); }
// clock().monotonic_coarse().
MonoTime mono_coarse_now();

// A clock that moves only when told to; for tests.
class ManualClock final : public Clock {
 public:
  WallTime wall() const override { return wall_; }
  MonoTime monotonic() const override { return mono_; }
  void set_wall(WallTime t) { wall_ = t; }
  void advance(std::chrono::nanoseconds d) {
    wall_ += d;
    mono_ += d;
  }

 private:
  WallTime wall_{std::chrono::seconds(1'700'000'000)};
  MonoTime mono_{std::chrono::hours(1)};
};

// Installs `c` as the process clock for its lifetime; for tests only.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace kelvaran
