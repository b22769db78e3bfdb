/*
 * Checks the store configuration's defaults, the builder's clamping of compress level and
 * retention hour, the order in which validate reports failures, that zero durations and a zero
 * cache budget pass, and how Duration turns into a chrono wait. The builder clamps out-of-range
 * values, while validate rejects them, so a config set field by field can fail where a built one
 * passes.
 */
#include "store/config.h"

#include <gtest/gtest.h>

namespace kelvaran {
namespace {

// Gives "ok" on success or the error's text, so a failed comparison prints the whole message.
std::string error_text(const Status& s) { return s ? std::string("ok") : s.error().to_string(); }

TEST(StoreConfig, DefaultsHoldTheDocumentedValuesAndPassValidation) {
  StoreConfig c = StoreConfigBuilder().build();
  EXPECT_EQ(c.flush_interval, Duration::from_seconds(15));
  EXPECT_EQ(c.idle_timeout, Duration::from_seconds(1800));
  EXPECT_EQ(c.cache_idle_timeout, Duration::from_seconds(1800));
  EXPECT_EQ(c.data_segment_size, 67108864u);
  EXPECT_EQ(c.index_segment_size, 16777216u);
  EXPECT_EQ(c.initial_data_segment_size, 262144u);
  EXPECT_EQ(c.initial_index_segment_size, 16384u);
  EXPECT_EQ(c.cache_max_memory, 268435456u);
  EXPECT_TRUE(c.enable_background_thread);
  EXPECT_TRUE(c.enable_journal);
  EXPECT_FALSE(c.read_only.has_value());
  EXPECT_EQ(c.compress_level, 6);
  EXPECT_EQ(c.compress_type, 0);
  EXPECT_EQ(c.retention_check_hour, 0);
  EXPECT_TRUE(c.validate());
}

TEST(StoreConfig, BuilderSettersClampLevelAndHourButValidationDoesNot) {
  StoreConfig c = StoreConfigBuilder().compress_level(12).retention_check_hour(30).build();
  EXPECT_EQ(c.compress_level, 9);
  EXPECT_EQ(c.retention_check_hour, 23);
  EXPECT_TRUE(c.validate());

  // Fields set directly skip the builder's clamp, so validate sees 12 and names both bound and
  // value.
  StoreConfig direct;
  direct.compress_level = 12;
  EXPECT_EQ(error_text(direct.validate()), "invalid data: compress_level must be <= 9, got 12");
  // Back to defaults, so only the hour is out of range.
  direct = StoreConfig{};
  direct.retention_check_hour = 30;
  EXPECT_EQ(error_text(direct.validate()),
            "invalid data: retention_check_hour must be <= 23, got 30");
}

TEST(StoreConfig, ValidationReportsTheFirstFailureInOrder) {
  StoreConfig c;
  c.data_segment_size = 0;
  c.compress_level = 12;
  // Both fields are invalid, but only the segment size is reported, so it is checked before
  // compress_level.
  EXPECT_EQ(error_text(c.validate()), "invalid data: data_segment_size must be > 0");
}

TEST(StoreConfig, ZeroDurationsAndZeroCacheBudgetAreAccepted) {
  StoreConfig c = StoreConfigBuilder()
                      .flush_interval(Duration::zero())
                      .idle_timeout(Duration::zero())
                      .cache_idle_timeout(Duration::zero())
                      .cache_max_memory(0)
                      .build();
  EXPECT_TRUE(c.validate());
}

TEST(Duration, KeepsAnyWholeSecondsAndSaturatesOnlyWhenConvertedForAWait) {
  const Duration huge = Duration::from_seconds(UINT64_MAX);
  EXPECT_EQ(huge.seconds, UINT64_MAX);
  // from_seconds keeps UINT64_MAX whole; only to_chrono saturates it, to nanoseconds::max.
  EXPECT_EQ(huge.to_chrono(), std::chrono::nanoseconds::max());
  // Two seconds plus five nanoseconds: 2 * 1'000'000'000 + 5.
  EXPECT_EQ((Duration{2, 5}.to_chrono()), std::chrono::nanoseconds(2'000'000'005));
  EXPECT_EQ(Duration::zero().to_chrono(), std::chrono::nanoseconds::zero());
  // With equal seconds, the nanosecond part decides the order.
  EXPECT_LT(Duration::from_seconds(1), (Duration{1, 1}));
}

}  // namespace
}  // namespace kelvaran
