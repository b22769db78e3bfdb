// The Python class DataSetState: the runtime state part of a dataset
// inspection, a copy taken when the call returned and never updated.
// Read-only getters only; not constructible from Python.
#pragma once

#include <cstdint>
#include <optional>

#include "binding/class.h"
#include "dataset/dataset.h"

namespace kelvaran::py {

struct PyDataSetState {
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

  // A copy of the state part of `inspect`.
  static PyDataSetState from(const DatasetInspect& inspect);

  static PyClass py_class;
};

}  // namespace kelvaran::py
