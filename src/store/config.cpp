/*
 * Converts configured durations to std::chrono with saturation, checks a StoreConfig, and clamps
 * two builder setters. validate passes the store's segment and compression settings through the
 * dataset options' checks, then bounds the retention hour itself.
 */
#include "store/config.h"

#include <algorithm>

namespace kelvaran {

std::chrono::nanoseconds Duration::to_chrono() const {
  using ns = std::chrono::nanoseconds;
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  constexpr auto kMax = static_cast<std::uint64_t>(ns::max().count());
  // Keeps seconds * 1e9 + nanos within kMax: with a 64-bit count and nanos 0, any seconds above
  // 9223372036 returns max.
  if (seconds > (kMax - nanos) / kNanosPerSecond) return ns::max();
  return ns(static_cast<ns::rep>(seconds * kNanosPerSecond + nanos));
}

Status StoreConfig::validate() const {
  // The two fields the store does not configure are passed as 0.
  KV_TRY(validate_dataset_config({
      .data_segment_size = data_segment_size,
      .index_segment_size = index_segment_size,
      .compress_level = compress_level,
      .compress_type = compress_type,
      .index_continuous = 0,
      .initial_data_segment_size = initial_data_segment_size,
      .initial_index_segment_size = initial_index_segment_size,
      .retention_window = 0,
  }));
  if (retention_check_hour > kMaxRetentionCheckHour) {
    return fail_invalid("retention_check_hour must be <= 23, got {}", retention_check_hour);
  }
  return {};
}

StoreConfigBuilder& StoreConfigBuilder::compress_level(std::uint8_t v) {
  // compress_level(200) stores 9; retention_check_hour(30) below stores 23.
  return set(c_.compress_level, std::min(v, kMaxCompressLevel));
}

StoreConfigBuilder& StoreConfigBuilder::retention_check_hour(std::uint8_t v) {
  return set(c_.retention_check_hour, std::min(v, kMaxRetentionCheckHour));
}

}  // namespace kelvaran
