#include "util/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvaran::testing {
namespace {

// Last-access stamps taken with the coarse clock are compared with the
// precise one by idle close and cache eviction: it must never run ahead of
// it, nor lag far behind.
TEST(ClockTest, CoarseMonotonicTrailsThePreciseOneByLessThanATick) {
  for (int i = 0; i < 1000; ++i) {
    const MonoTime coarse = mono_coarse_now();
    const MonoTime precise = mono_now();
    ASSERT_LE(coarse, precise);
    ASSERT_LT(precise - coarse, std::chrono::milliseconds(100));
  }
}

TEST(ClockTest, AnInstalledClockAlsoDrivesTheCoarseReading) {
  ManualClock manual;
  ScopedClock installed(manual);
  const MonoTime before = mono_coarse_now();
  EXPECT_EQ(before, mono_now());
  manual.advance(std::chrono::seconds(5));
  EXPECT_EQ(mono_coarse_now() - before, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kelvaran::testing
