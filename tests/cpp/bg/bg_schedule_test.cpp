#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "bg/schedule.h"

namespace kelvaran {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr MonoTime kStart{hours(1)};
// 2023-11-14 00:00:00 UTC, a midnight.
constexpr WallTime kMidnight{seconds(1'699'920'000)};
constexpr nanoseconds kFifteen = seconds(15);

WallTime at_utc(int h, int m, int s) {
  return kMidnight + hours(h) + std::chrono::minutes(m) + seconds(s);
}

TEST(BgScheduleTest, SecondsUntilTheRetentionHour) {
  struct Case {
    std::string name;
    WallTime wall;
    std::uint8_t hour;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"half a minute before", at_utc(2, 59, 30), 3, 30},
      {"exactly at the hour is a full day", at_utc(3, 0, 0), 3, 86'400},
      {"just after the hour", at_utc(3, 0, 1), 3, 86'399},
      {"midnight from noon", at_utc(12, 0, 0), 0, 12 * 3600},
      {"hour taken mod 24", at_utc(0, 0, 0), 27, 3 * 3600},
      {"before 1970 counts as midnight", WallTime{seconds(-5000)}, 2, 2 * 3600},
      {"before 1970 at hour 0", WallTime{seconds(-1)}, 0, 86'400},
      {"sub-second part ignored", at_utc(2, 59, 30) + std::chrono::milliseconds(999), 3, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seconds_until_retention(c.wall, c.hour), c.expected);
  }
}

TEST(BgScheduleTest, DefaultsFlushFirstThenIdleAndCacheThenRetention) {
  Schedule s(kFifteen, 0, /*cache_enabled=*/true, kStart, at_utc(12, 0, 0));
  EXPECT_EQ(s.next_delay(kStart), kFifteen);
  EXPECT_FALSE(s.claim(kStart + seconds(14), at_utc(12, 0, 14)).any());

  const ClaimedTasks at15 = s.claim(kStart + kFifteen, at_utc(12, 0, 15));
  EXPECT_TRUE(at15.flush);
  EXPECT_EQ(at15.count(), 1u);
  s.finish(at15);
  // The next flush counts from the claim; idle and cache still from open.
  EXPECT_EQ(s.next_delay(kStart + kFifteen), kFifteen);

  const ClaimedTasks at60 = s.claim(kStart + seconds(60), at_utc(12, 1, 0));
  EXPECT_TRUE(at60.flush && at60.idle && at60.cache);
  EXPECT_FALSE(at60.retention);
  s.finish(at60);
  EXPECT_EQ(s.next_retention(), kStart + hours(12));
}

TEST(BgScheduleTest, ADisabledCacheIsNeverClaimedAndDoesNotShortenTheDelay) {
  // A flush interval longer than a minute shows which checks set the delay.
  Schedule with_cache(seconds(600), 0, true, kStart, at_utc(12, 0, 0));
  Schedule without(seconds(600), 0, false, kStart, at_utc(12, 0, 0));
  const ClaimedTasks a = with_cache.claim(kStart + seconds(60), at_utc(12, 1, 0));
  const ClaimedTasks b = without.claim(kStart + seconds(60), at_utc(12, 1, 0));
  EXPECT_TRUE(a.cache);
  EXPECT_FALSE(b.cache);
  EXPECT_EQ(b.count(), 1u);  // idle only
  // While idle runs, its next check counts 60 s from now; with the cache
  // disabled nothing else comes earlier.
  EXPECT_EQ(without.next_delay(kStart + seconds(60)), seconds(60));

  Schedule all_due(seconds(0), 0, false, kStart, at_utc(23, 59, 0));
  const ClaimedTasks c = all_due.claim(kStart + seconds(60), at_utc(0, 0, 0) + hours(24));
  EXPECT_EQ(c.count(), 3u);  // flush, idle, retention: at most three
}

TEST(BgScheduleTest, AClaimedRetentionCapsTheDelayAtOneSecondThenCountsFromTheNextDay) {
  Schedule s(seconds(3600), 3, false, kStart, at_utc(2, 59, 30));
  EXPECT_EQ(s.next_delay(kStart), seconds(30));
  const MonoTime due = kStart + seconds(30);
  const ClaimedTasks c = s.claim(due, at_utc(3, 0, 0));
  ASSERT_TRUE(c.retention);
  EXPECT_EQ(s.next_delay(due), seconds(1));
  s.finish(c);
  EXPECT_EQ(s.next_retention(), due + seconds(86'400));
  // Idle, 60 s after start, is now the earliest.
  EXPECT_EQ(s.next_delay(due), seconds(30));
}

TEST(BgScheduleTest, ARunningTaskIsNotClaimedAgainUntilFinished) {
  Schedule s(seconds(0), 0, true, kStart, at_utc(12, 0, 0));
  const ClaimedTasks first = s.claim(kStart, at_utc(12, 0, 0));
  EXPECT_TRUE(first.flush);
  EXPECT_FALSE(s.claim(kStart + seconds(1), at_utc(12, 0, 1)).flush);
  s.finish(first);
  EXPECT_TRUE(s.claim(kStart + seconds(1), at_utc(12, 0, 1)).flush);
}

TEST(BgScheduleTest, AZeroFlushIntervalIsDueAtEveryClaim) {
  Schedule s(seconds(0), 0, false, kStart, at_utc(12, 0, 0));
  EXPECT_EQ(s.next_delay(kStart), nanoseconds::zero());
  for (int i = 0; i < 3; ++i) {
    const ClaimedTasks c = s.claim(kStart + seconds(i), at_utc(12, 0, i));
    EXPECT_TRUE(c.flush);
    EXPECT_EQ(s.next_delay(kStart + seconds(i)), nanoseconds::zero());
    s.finish(c);
  }
}

TEST(BgScheduleTest, UnrepresentableDeadlinesAreNeverDue) {
  // A flush interval as long as a duration can be: the sum overflows the
  // clock, which must mean "never", not "due at once" or a negative delay.
  Schedule huge(nanoseconds::max(), 0, false, kStart, at_utc(12, 0, 0));
  EXPECT_FALSE(huge.claim(kStart + hours(1000), at_utc(12, 0, 0)).flush);
  const nanoseconds d = huge.next_delay(kStart);
  EXPECT_GT(d, nanoseconds::zero());
  EXPECT_LE(d, seconds(60));

  // A clock at the end of its range: nothing is due, and the delay is not negative.
  const MonoTime end = MonoTime::max() - seconds(10);
  Schedule late(seconds(15), 0, true, end, at_utc(12, 0, 0));
  EXPECT_FALSE(late.claim(end + seconds(9), at_utc(12, 0, 9)).any());
  EXPECT_GE(late.next_delay(end), nanoseconds::zero());
  EXPECT_GE(late.next_delay(end + seconds(9)), nanoseconds::zero());

  EXPECT_EQ(deadline_after(MonoTime::max(), seconds(0)), MonoTime::max());
  EXPECT_EQ(deadline_after(kStart, nanoseconds::max()), MonoTime::max());
  EXPECT_EQ(deadline_after(kStart, seconds(-5)), kStart);
  EXPECT_EQ(deadline_after(kStart, seconds(5)), kStart + seconds(5));
}

}  // namespace
}  // namespace kelvaran
