// The Python class DataSetInfo: the configuration part of a dataset inspection
// (Dataset.inspect, Store.inspect_dataset), a copy taken when the call
// returned and never updated. Read-only getters only; not constructible from
// Python.
#pragma once

#include <cstdint>
#include <string>

#include "binding/class.h"
#include "dataset/dataset.h"

namespace kelvaran::py {

struct PyDataSetInfo {
  std::string name;
  std::string dataset_type;
  std::string base_dir;  // path text as the engine reports it
  std::uint64_t identifier = 0;
  std::uint64_t data_segment_size = 0;
  std::uint64_t index_segment_size = 0;
  std::uint64_t initial_data_segment_size = 0;
  std::uint64_t initial_index_segment_size = 0;
  std::uint64_t retention_window = 0;
  std::uint64_t timestamp_units_per_second = 0;
  std::int64_t create_time = 0;  // Unix milliseconds
  bool enable_journal = false;
  std::uint8_t compress_type = 0;
  std::uint8_t compress_level = 0;
  std::uint8_t index_continuous = 0;  // 0 sparse, 1 continuous; shown as int

  // A copy of the configuration part of `inspect`.
  static PyDataSetInfo from(const DatasetInspect& inspect);

  static PyClass py_class;
};

}  // namespace kelvaran::py
