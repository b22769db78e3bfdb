// Store configuration: a plain copyable value with a builder that fills
// unset slots with the defaults. Configuration comes only from here: the
// engine reads no environment variables and no configuration files. The
// store's dataset defaults are validated by the dataset options' rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "dataset/options.h"
#include "util/error.h"

namespace kelvaran {

// A span of time as configuration carries it: whole seconds (the full u64
// range) and a sub-second part. Converted to std::chrono only where a wait or
// a comparison with a clock needs it, saturating there.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below one second

  static constexpr Duration from_seconds(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration zero() { return {}; }
  // Saturates at the largest span std::chrono::nanoseconds holds (~292 years).
  std::chrono::nanoseconds to_chrono() const;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

namespace defaults {
inline constexpr std::uint64_t kFlushIntervalSeconds = 15;
inline constexpr std::uint64_t kIdleTimeoutSeconds = 1800;
inline constexpr std::uint64_t kCacheIdleTimeoutSeconds = 1800;
inline constexpr std::uint64_t kCacheMaxMemory = 256ull << 20;
inline constexpr std::uint8_t kRetentionCheckHour = 0;
}  // namespace defaults

inline constexpr std::uint8_t kMaxRetentionCheckHour = 23;

struct StoreConfig {
  Duration flush_interval = Duration::from_seconds(defaults::kFlushIntervalSeconds);
  Duration idle_timeout = Duration::from_seconds(defaults::kIdleTimeoutSeconds);
  Duration cache_idle_timeout = Duration::from_seconds(defaults::kCacheIdleTimeoutSeconds);
  std::uint64_t data_segment_size = defaults::kDataSegmentSize;
  std::uint64_t index_segment_size = defaults::kIndexSegmentSize;
  std::uint64_t initial_data_segment_size = defaults::kInitialDataSegmentSize;
  std::uint64_t initial_index_segment_size = defaults::kInitialIndexSegmentSize;
  std::uint64_t cache_max_memory = defaults::kCacheMaxMemory;
  bool enable_background_thread = true;
  bool enable_journal = true;
  // Unset: writable if the directory lock can be taken, else read-only.
  std::optional<bool> read_only;
  std::uint8_t compress_level = defaults::kCompressLevel;
  std::uint8_t compress_type = defaults::kCompressType;
  std::uint8_t retention_check_hour = defaults::kRetentionCheckHour;

  Status validate() const;
};

class StoreConfigBuilder {
 public:
  StoreConfigBuilder& flush_interval(Duration d) { return set(c_.flush_interval, d); }
  StoreConfigBuilder& idle_timeout(Duration d) { return set(c_.idle_timeout, d); }
  StoreConfigBuilder& cache_idle_timeout(Duration d) { return set(c_.cache_idle_timeout, d); }
  StoreConfigBuilder& data_segment_size(std::uint64_t v) { return set(c_.data_segment_size, v); }
  StoreConfigBuilder& index_segment_size(std::uint64_t v) { return set(c_.index_segment_size, v); }
  StoreConfigBuilder& initial_data_segment_size(std::uint64_t v) {
    return set(c_.initial_data_segment_size, v);
  }
  StoreConfigBuilder& initial_index_segment_size(std::uint64_t v) {
    return set(c_.initial_index_segment_size, v);
  }
  StoreConfigBuilder& cache_max_memory(std::uint64_t v) { return set(c_.cache_max_memory, v); }
  StoreConfigBuilder& enable_background_thread(bool v) {
    return set(c_.enable_background_thread, v);
  }
  StoreConfigBuilder& enable_journal(bool v) { return set(c_.enable_journal, v); }
  // nullopt: explicitly unset.
  StoreConfigBuilder& read_only(std::optional<bool> v) { return set(c_.read_only, v); }
  // Stores min(level, 9).
  StoreConfigBuilder& compress_level(std::uint8_t v);
  StoreConfigBuilder& compress_type(std::uint8_t v) { return set(c_.compress_type, v); }
  // Stores min(hour, 23).
  StoreConfigBuilder& retention_check_hour(std::uint8_t v);

  // Empty slots take the defaults; no checks.
  StoreConfig build() const { return c_; }

 private:
  template <class T, class V>
  StoreConfigBuilder& set(T& slot, V v) {
    slot = v;
    return *this;
  }
  // Every slot starts at its default, which is what an empty slot builds to.
  StoreConfig c_;
};

}  // namespace kelvaran
