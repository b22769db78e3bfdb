/*
 * Checks the dataset configuration rules in two ways. First, validate_dataset_config is given raw
 * field sets, and each broken rule must give its own exact message. Second,
 * DatasetOptionsBuilder::build must return known defaults, normalise some setters instead of
 * refusing them, check retention_window before any other rule, and report the same messages as the
 * shared validation.
 */
#include "dataset/options.h"

#include <gtest/gtest.h>

namespace kelvaran {
namespace {

// Maps a passing Status to "ok", so passing and failing cases can be checked against one column of
// expected texts.
std::string error_text(const Status& s) { return s ? std::string("ok") : s.error().to_string(); }

struct FieldsCase {
  const char* what;
  DatasetConfigFields fields;
  const char* text;
};

// A field set that passes every rule. Each initial size equals its maximum, so one step over it
// (262145 against 262144) is enough to break the "<=" rules.
DatasetConfigFields sound_fields() {
  return {.data_segment_size = 262144,
          .index_segment_size = 16384,
          .compress_level = 6,
          .compress_type = 0,
          .index_continuous = 0,
          .initial_data_segment_size = 262144,
          .initial_index_segment_size = 16384,
          .retention_window = 0};
}

// Starts from the passing fields each time and applies one change, so every case breaks exactly
// one rule and no other rule's message can stand in for the one being tested.
template <class Fn>
DatasetConfigFields with(Fn fn) {
  DatasetConfigFields f = sound_fields();
  fn(f);
  return f;
}

TEST(DatasetConfigValidation, EachRuleHasItsOwnMessage) {
  // The two retention cases sit on either side of i64::MAX: 1<<63 (9223372036854775808) is refused
  // and (1<<63)-1 passes.
  const FieldsCase cases[] = {
      {"sound", sound_fields(), "ok"},
      {"data size", with([](auto& f) { f.data_segment_size = 0; }),
       "invalid data: data_segment_size must be > 0"},
      {"index size", with([](auto& f) { f.index_segment_size = 0; }),
       "invalid data: index_segment_size must be > 0"},
      {"initial data", with([](auto& f) { f.initial_data_segment_size = 0; }),
       "invalid data: initial_data_segment_size must be > 0"},
      {"initial index", with([](auto& f) { f.initial_index_segment_size = 0; }),
       "invalid data: initial_index_segment_size must be > 0"},
      {"initial data above max", with([](auto& f) { f.initial_data_segment_size = 262145; }),
       "invalid data: initial_data_segment_size must be <= data_segment_size, got 262145 > 262144"},
      {"initial index above max", with([](auto& f) { f.initial_index_segment_size = 16385; }),
       "invalid data: initial_index_segment_size must be <= index_segment_size, got 16385 > 16384"},
      {"level", with([](auto& f) { f.compress_level = 10; }),
       "invalid data: compress_level must be <= 9, got 10"},
      {"type", with([](auto& f) { f.compress_type = 2; }), "invalid data: unknown compress_type 2"},
      {"continuous", with([](auto& f) { f.index_continuous = 2; }),
       "invalid data: index_continuous must be 0 or 1, got 2"},
      {"retention", with([](auto& f) { f.retention_window = 1ull << 63; }),
       "invalid data: retention_window must be <= i64::MAX, got 9223372036854775808"},
      {"retention at max", with([](auto& f) { f.retention_window = (1ull << 63) - 1; }), "ok"},
  };
  // The streamed name marks which case failed, since every case runs through this one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(validate_dataset_config(c.fields)), c.text) << c.what;
  }
}

TEST(DatasetOptionsBuilder, DefaultsPassAndSettersNormalise) {
  auto d = DatasetOptionsBuilder().build();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data_segment_size, 67108864u);
  EXPECT_EQ(d->index_segment_size, 16777216u);
  EXPECT_EQ(d->initial_data_segment_size, 262144u);
  EXPECT_EQ(d->initial_index_segment_size, 16384u);
  EXPECT_EQ(d->retention_window, 0u);
  EXPECT_EQ(d->timestamp_units_per_second, 0u);
  EXPECT_EQ(d->compress_level, 6);
  EXPECT_EQ(d->compress_type, 0);
  EXPECT_EQ(d->index_continuous, 0);
  EXPECT_FALSE(d->enable_journal);

  // These setters normalise rather than refuse: index_continuous(5) reads back as 1 and
  // compress_level(12) as 9, so build succeeds.
  auto o =
      DatasetOptionsBuilder().index_continuous(5).compress_level(12).enable_journal(true).build();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->index_continuous, 1);
  EXPECT_EQ(o->compress_level, 9);
  EXPECT_TRUE(o->enable_journal);
}

TEST(DatasetOptionsBuilder, RetentionWindowIsCheckedBeforeEverythingElse) {
  // data_segment_size(0) would fail validation on its own, so getting the retention message here
  // shows that retention is checked first.
  auto r = DatasetOptionsBuilder().data_segment_size(0).retention_window(1ull << 63).build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid data: retention_window must be <= i64::MAX, got 9223372036854775808");
  EXPECT_TRUE(DatasetOptionsBuilder().retention_window((1ull << 63) - 1).build());
}

TEST(DatasetOptionsBuilder, BuildRunsTheSharedValidation) {
  auto r =
      DatasetOptionsBuilder().data_segment_size(262144).initial_data_segment_size(262145).build();
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().to_string(),
      "invalid data: initial_data_segment_size must be <= data_segment_size, got 262145 > 262144");
  // compress_type is not normalised the way compress_level is, so build reports the same error
  // that validate_dataset_config gives.
  EXPECT_EQ(DatasetOptionsBuilder().compress_type(2).build().error().to_string(),
            "invalid data: unknown compress_type 2");
}

}  // namespace
}  // namespace kelvaran
