// Dataset options: a plain copyable value with a builder that fills unset
// slots with the defaults, and the one validation routine that dataset
// options and the store's dataset defaults share.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "util/error.h"

namespace kelvaran {

namespace defaults {
inline constexpr std::uint64_t kDataSegmentSize = 64ull << 20;
inline constexpr std::uint64_t kIndexSegmentSize = 16ull << 20;
inline constexpr std::uint64_t kInitialDataSegmentSize = 256ull << 10;
inline constexpr std::uint64_t kInitialIndexSegmentSize = 16ull << 10;
inline constexpr std::uint8_t kCompressLevel = 6;
inline constexpr std::uint8_t kCompressType = 0;
}  // namespace defaults

inline constexpr std::uint8_t kMaxCompressLevel = 9;
inline constexpr std::uint64_t kMaxRetentionWindow =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

struct DatasetOptions {
  std::uint64_t data_segment_size = defaults::kDataSegmentSize;
  std::uint64_t index_segment_size = defaults::kIndexSegmentSize;
  std::uint64_t initial_data_segment_size = defaults::kInitialDataSegmentSize;
  std::uint64_t initial_index_segment_size = defaults::kInitialIndexSegmentSize;
  // In timestamp units; 0 = no retention.
  std::uint64_t retention_window = 0;
  std::uint64_t timestamp_units_per_second = 0;
  std::uint8_t compress_level = defaults::kCompressLevel;
  std::uint8_t compress_type = defaults::kCompressType;
  // 0 sparse, 1 continuous.
  std::uint8_t index_continuous = 0;
  bool enable_journal = false;
};

class DatasetOptionsBuilder {
 public:
  DatasetOptionsBuilder& data_segment_size(std::uint64_t v);
  DatasetOptionsBuilder& index_segment_size(std::uint64_t v);
  DatasetOptionsBuilder& initial_data_segment_size(std::uint64_t v);
  DatasetOptionsBuilder& initial_index_segment_size(std::uint64_t v);
  DatasetOptionsBuilder& retention_window(std::uint64_t v);
  DatasetOptionsBuilder& timestamp_units_per_second(std::uint64_t v);
  // Stores min(level, 9).
  DatasetOptionsBuilder& compress_level(std::uint8_t v);
  DatasetOptionsBuilder& compress_type(std::uint8_t v);
  // Stores 1 for any non-zero value.
  DatasetOptionsBuilder& index_continuous(std::uint8_t v);
  DatasetOptionsBuilder& enable_journal(bool v);

  Result<DatasetOptions> build() const;

 private:
  std::optional<std::uint64_t> data_segment_size_;
  std::optional<std::uint64_t> index_segment_size_;
  std::optional<std::uint64_t> initial_data_segment_size_;
  std::optional<std::uint64_t> initial_index_segment_size_;
  std::optional<std::uint64_t> retention_window_;
  std::optional<std::uint64_t> timestamp_units_per_second_;
  std::optional<std::uint8_t> compress_level_;
  std::optional<std::uint8_t> compress_type_;
  std::optional<std::uint8_t> index_continuous_;
  bool enable_journal_ = false;
};

struct DatasetConfigFields {
  std::uint64_t data_segment_size;
  std::uint64_t index_segment_size;
  std::uint8_t compress_level;
  std::uint8_t compress_type;
  std::uint8_t index_continuous;
  std::uint64_t initial_data_segment_size;
  std::uint64_t initial_index_segment_size;
  std::uint64_t retention_window;
};

// The validated fields of any value that carries them under these names
// (dataset options, a dataset's meta).
template <class T>
DatasetConfigFields config_fields_of(const T& v) {
  return DatasetConfigFields{.data_segment_size = v.data_segment_size,
                             .index_segment_size = v.index_segment_size,
                             .compress_level = v.compress_level,
                             .compress_type = v.compress_type,
                             .index_continuous = v.index_continuous,
                             .initial_data_segment_size = v.initial_data_segment_size,
                             .initial_index_segment_size = v.initial_index_segment_size,
                             .retention_window = v.retention_window};
}

// The shared validation of store defaults and dataset options; the first
// failure is returned.
Status validate_dataset_config(const DatasetConfigFields& f);
Status validate_index_continuous(std::uint8_t v);
Status validate_retention_window(std::uint64_t v);

}  // namespace kelvaran
