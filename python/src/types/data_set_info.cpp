#include "types/data_set_info.h"

#include <string_view>

#include "binding/method.h"

namespace kelvaran::py {

namespace {

std::string_view name(const PyDataSetInfo& i) { return i.inspect.name; }
std::string_view dataset_type(const PyDataSetInfo& i) { return i.inspect.dataset_type; }
std::string_view base_dir(const PyDataSetInfo& i) { return i.inspect.base_dir; }
std::uint64_t identifier(const PyDataSetInfo& i) { return i.inspect.identifier; }
std::uint64_t data_segment_size(const PyDataSetInfo& i) { return i.inspect.data_segment_size; }
std::uint64_t index_segment_size(const PyDataSetInfo& i) { return i.inspect.index_segment_size; }
std::uint64_t initial_data_segment_size(const PyDataSetInfo& i) {
  return i.inspect.initial_data_segment_size;
}
std::uint64_t initial_index_segment_size(const PyDataSetInfo& i) {
  return i.inspect.initial_index_segment_size;
}
std::uint8_t compress_type(const PyDataSetInfo& i) { return i.inspect.compress_type; }
std::uint8_t compress_level(const PyDataSetInfo& i) { return i.inspect.compress_level; }
std::uint8_t index_continuous(const PyDataSetInfo& i) { return i.inspect.index_continuous; }
std::uint64_t retention_window(const PyDataSetInfo& i) { return i.inspect.retention_window; }
std::uint64_t timestamp_units_per_second(const PyDataSetInfo& i) {
  return i.inspect.timestamp_units_per_second;
}
bool enable_journal(const PyDataSetInfo& i) { return i.inspect.enable_journal; }
std::int64_t create_time(const PyDataSetInfo& i) { return i.inspect.create_time; }

PyGetSetDef kGetters[] = {
    getter<name>("name", "Dataset name"),
    getter<dataset_type>("dataset_type", "Dataset type"),
    getter<base_dir>("base_dir", "Dataset directory path"),
    getter<identifier>("identifier", "Store-assigned numeric dataset identifier"),
    getter<data_segment_size>("data_segment_size", "Data segment file size limit (bytes)"),
    getter<index_segment_size>("index_segment_size", "Index segment file size limit (bytes)"),
    getter<initial_data_segment_size>("initial_data_segment_size",
                                      "Initial data segment file size (bytes)"),
    getter<initial_index_segment_size>("initial_index_segment_size",
                                       "Initial index segment file size (bytes)"),
    getter<compress_type>("compress_type", "Compression algorithm type (0=zstd, 1=deflate)"),
    getter<compress_level>("compress_level", "Compression level (0-9)"),
    getter<index_continuous>("index_continuous", "Index mode: 0=sparse, 1=continuous"),
    getter<retention_window>("retention_window",
                             "Data retention window (same unit as timestamp, 0=no limit)"),
    getter<timestamp_units_per_second>("timestamp_units_per_second",
                                       "Timestamp units per Unix second (0=legacy retention)"),
    getter<enable_journal>(
        "enable_journal",
        "Whether this dataset records journal entries when Store journal is enabled"),
    getter<create_time>("create_time", "Dataset creation time (Unix milliseconds)"),
    {},
};

}  // namespace

PyClass PyDataSetInfo::py_class = PyClass::of<PyDataSetInfo>({
    .name = "DataSetInfo",
    .doc = "Immutable dataset configuration info.",
    .getters = kGetters,
});

}  // namespace kelvaran::py
