/*
 * Checks dataset configuration and builds dataset options. The builder only records what a caller
 * sets, clamping compress_level and folding index_continuous to 0 or 1 as it stores them. build()
 * then fills every unset slot from the defaults and runs validate_dataset_config on the result, so
 * any options it returns have passed every check. Because defaults are applied before validation,
 * a custom size can clash with a default: data_segment_size 131072 with no initial size set keeps
 * the default initial 262144, and build fails.
 */
#include "dataset/options.h"

#include <algorithm>

#include "codec.h"

namespace kelvaran {

namespace {

// The field name goes into the error so the caller sees which value was zero.
Status require_positive(std::uint64_t value, std::string_view field) {
  if (value == 0) return fail_invalid("{} must be > 0", field);
  return {};
}

}  // namespace

Status validate_index_continuous(std::uint8_t v) {
  if (v > 1) return fail_invalid("index_continuous must be 0 or 1, got {}", v);
  return {};
}

// The bound is the largest signed 64-bit value, so any accepted window fits in an i64.
Status validate_retention_window(std::uint64_t v) {
  if (v > kMaxRetentionWindow)
    return fail_invalid("retention_window must be <= i64::MAX, got {}", v);
  return {};
}

// Checks run in a fixed order and stop at the first failure. Zero sizes are checked before the
// initial-versus-full comparisons, so a zero segment size is reported as zero rather than as a
// failed comparison.
Status validate_dataset_config(const DatasetConfigFields& f) {
  KV_TRY(require_positive(f.data_segment_size, "data_segment_size"));
  KV_TRY(require_positive(f.index_segment_size, "index_segment_size"));
  KV_TRY(require_positive(f.initial_data_segment_size, "initial_data_segment_size"));
  KV_TRY(require_positive(f.initial_index_segment_size, "initial_index_segment_size"));
  if (f.initial_data_segment_size > f.data_segment_size) {
    return fail_invalid("initial_data_segment_size must be <= data_segment_size, got {} > {}",
                        f.initial_data_segment_size, f.data_segment_size);
  }
  if (f.initial_index_segment_size > f.index_segment_size) {
    return fail_invalid("initial_index_segment_size must be <= index_segment_size, got {} > {}",
                        f.initial_index_segment_size, f.index_segment_size);
  }
  if (f.compress_level > kMaxCompressLevel) {
    return fail_invalid("compress_level must be <= 9, got {}", f.compress_level);
  }
  KV_TRY(validate_compress_type(f.compress_type));
  KV_TRY(validate_index_continuous(f.index_continuous));
  KV_TRY(validate_retention_window(f.retention_window));
  return {};
}

DatasetOptionsBuilder& DatasetOptionsBuilder::data_segment_size(std::uint64_t v) {
  data_segment_size_ = v;
  return *this;
}
DatasetOptionsBuilder& DatasetOptionsBuilder::index_segment_size(std::uint64_t v) {
  index_segment_size_ = v;
  return *this;
}
DatasetOptionsBuilder& DatasetOptionsBuilder::initial_data_segment_size(std::uint64_t v) {
  initial_data_segment_size_ = v;
  return *this;
}
DatasetOptionsBuilder& DatasetOptionsBuilder::initial_index_segment_size(std::uint64_t v) {
  initial_index_segment_size_ = v;
  return *this;
}
DatasetOptionsBuilder& DatasetOptionsBuilder::retention_window(std::uint64_t v) {
  retention_window_ = v;
  return *this;
}
DatasetOptionsBuilder& DatasetOptionsBuilder::timestamp_units_per_second(std::uint64_t v) {
  timestamp_units_per_second_ = v;
  return *this;
}
DatasetOptionsBuilder& DatasetOptionsBuilder::compress_level(std::uint8_t v) {
  // 12 is stored as 9, so the level check in build() never fails for a level set here.
  compress_level_ = std::min(v, kMaxCompressLevel);
  return *this;
}
DatasetOptionsBuilder& DatasetOptionsBuilder::compress_type(std::uint8_t v) {
  compress_type_ = v;
  return *this;
}
DatasetOptionsBuilder& DatasetOptionsBuilder::index_continuous(std::uint8_t v) {
  // 2 is stored as 1, so the 0-or-1 check in build() never fails for a value set here.
  index_continuous_ = v != 0 ? 1 : 0;
  return *this;
}
DatasetOptionsBuilder& DatasetOptionsBuilder::enable_journal(bool v) {
  enable_journal_ = v;
  return *this;
}

Result<DatasetOptions> DatasetOptionsBuilder::build() const {
  // The retention window is refused before anything else is looked at.
  if (retention_window_) KV_TRY(validate_retention_window(*retention_window_));
  DatasetOptions o;
  // Unset initial sizes take their own defaults, not the segment sizes a caller set. An explicit 0
  // is kept here and refused by validation.
  o.data_segment_size = data_segment_size_.value_or(defaults::kDataSegmentSize);
  o.index_segment_size = index_segment_size_.value_or(defaults::kIndexSegmentSize);
  o.initial_data_segment_size =
      initial_data_segment_size_.value_or(defaults::kInitialDataSegmentSize);
  o.initial_index_segment_size =
      initial_index_segment_size_.value_or(defaults::kInitialIndexSegmentSize);
  o.retention_window = retention_window_.value_or(0);
  // An unset timestamp_units_per_second stays 0, and no check here looks at it.
  o.timestamp_units_per_second = timestamp_units_per_second_.value_or(0);
  o.compress_level = compress_level_.value_or(defaults::kCompressLevel);
  o.compress_type = compress_type_.value_or(defaults::kCompressType);
  o.index_continuous = index_continuous_.value_or(0);
  o.enable_journal = enable_journal_;
  KV_TRY(validate_dataset_config(config_fields_of(o)));
  return o;
}

}  // namespace kelvaran
