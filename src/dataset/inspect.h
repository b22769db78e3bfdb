// What DatasetHandle::inspect reports of one dataset: its configuration
// from the meta file and its runtime state, a copy taken under the
// dataset's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvaran {

struct DatasetInspect {
  // Configuration.
  std::string name;
  std::string dataset_type;
  std::string base_dir;
  std::uint64_t identifier = 0;
  std::uint64_t data_segment_size = 0;
  std::uint64_t index_segment_size = 0;
  std::uint64_t initial_data_segment_size = 0;
  std::uint64_t initial_index_segment_size = 0;
  std::uint64_t retention_window = 0;
  std::uint64_t timestamp_units_per_second = 0;
  std::int64_t create_time = 0;
  std::uint8_t compress_level = 0;
  std::uint8_t compress_type = 0;
  std::uint8_t index_continuous = 0;
  bool enable_journal = false;
  // Runtime state.
  std::optional<std::int64_t> latest_written_timestamp;
  std::optional<std::int64_t> min_timestamp;
  std::optional<std::int64_t> max_timestamp;
  std::optional<std::int64_t> base_timestamp;
  std::uint64_t total_record_count = 0;
  std::uint64_t total_data_size = 0;
  std::uint64_t total_uncompressed_size = 0;
  std::uint64_t total_invalid_record_count = 0;
  std::uint32_t open_data_segments = 0;
  std::uint32_t data_segments = 0;
  std::uint32_t open_index_segments = 0;
  std::uint32_t index_segments = 0;
  std::uint32_t pending_index_entries = 0;
  std::uint32_t queue_consumer_groups = 0;
  bool read_only = false;
  bool has_block_cache = false;
  bool has_journal = false;
  bool has_queue = false;
};

}  // namespace kelvaran
