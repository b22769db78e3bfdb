/*
 * Holds the process clock as an atomic pointer that starts at a system-backed Clock, and reads all
 * time through it. ScopedClock swaps in another clock and puts the previous one back on
 * destruction. mono_coarse_now skips the virtual call while the system clock is installed.
 */
#include "util/clock.h"

#include <time.h>

#include <atomic>

namespace kelvaran {

namespace {

// steady_clock counts CLOCK_MONOTONIC, whose coarse form shares its origin.
MonoTime system_monotonic_coarse() {
  timespec ts{};
  // If the coarse clock cannot be read, the precise monotonic time is returned, so callers always
  // get a time.
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::steady_clock::now();
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

class SystemClock final : public Clock {
 public:
  WallTime wall() const override {
    return std::chrono::duration_cast<WallTime>(
        std::chrono::system_clock::now().time_since_epoch());
  }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  MonoTime monotonic_coarse() const override { return system_monotonic_coarse(); }
};

const SystemClock g_system_clock;
std::atomic<const Clock*> g_clock{&g_system_clock};

}  // namespace

const Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

MonoTime mono_coarse_now() {
  // Taken on every record and read: the system clock's without the call
  // through the interface.
  const Clock* c = g_clock.load(std::memory_order_acquire);
  // Comparing the pointer to the built-in instance lets the common case call the coarse reader
  // directly.
  if (c == &g_system_clock) [[likely]]
    return system_monotonic_coarse();
  return c->monotonic_coarse();
}

std::uint64_t unix_millis() {
  auto ns = clock().wall().count();
  if (ns < 0) return 0;
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  constexpr std::int64_t kNsPerMilli = 1'000'000;
  constexpr std::uint64_t kMillisPerSecond = 1'000;
  // Seconds and the sub-second remainder are converted separately, so 1,700,000,000,123,456,789 ns
  // gives 1,700,000,000 * 1000 + 123 = 1,700,000,000,123 ms.
  return static_cast<std::uint64_t>(ns / kNsPerSecond) * kMillisPerSecond +
         static_cast<std::uint64_t>((ns % kNsPerSecond) / kNsPerMilli);
}

std::uint64_t unix_seconds() {
  auto ns = clock().wall().count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns / 1'000'000'000);
}

// Restoring the clock installed at construction means nested scopes must end in reverse order.
ScopedClock::ScopedClock(const Clock& c) : previous_(g_clock.exchange(&c)) {}
ScopedClock::~ScopedClock() { g_clock.store(previous_); }

}  // namespace kelvaran
