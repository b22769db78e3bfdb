/*
 * Gives DataSetInfo its read-only attributes. Each one is built by getter from two member
 * pointers: the first selects the DatasetInspect held by the instance, the second selects one
 * configuration field of that inspection. The state fields live in the same DatasetInspect but are
 * exposed only by DataSetState, so a new configuration attribute must be added to this table.
 * Values are read from the copy taken at inspect time and never change afterwards.
 */
#include "types/data_set_info.h"

#include "binding/method.h"

namespace kelvaran::py {

namespace {

// The order of entries here is the order in which CPython lists the attributes. The final empty
// entry is the sentinel that ends a PyGetSetDef array; without it CPython would read past the
// table.
PyGetSetDef kGetters[] = {
    getter<&PyDataSetInfo::inspect, &DatasetInspect::name>("name", "Dataset name"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::dataset_type>("dataset_type", "Dataset type"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::base_dir>("base_dir",
                                                               "Dataset directory path"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::identifier>(
        "identifier", "Store-assigned numeric dataset identifier"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::data_segment_size>(
        "data_segment_size", "Data segment file size limit (bytes)"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::index_segment_size>(
        "index_segment_size", "Index segment file size limit (bytes)"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::initial_data_segment_size>(
        "initial_data_segment_size", "Initial data segment file size (bytes)"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::initial_index_segment_size>(
        "initial_index_segment_size", "Initial index segment file size (bytes)"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::compress_type>(
        "compress_type", "Compression algorithm type (0=zstd, 1=deflate)"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::compress_level>("compress_level",
                                                                     "Compression level (0-9)"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::index_continuous>(
        "index_continuous", "Index mode: 0=sparse, 1=continuous"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::retention_window>(
        "retention_window", "Data retention window (same unit as timestamp, 0=no limit)"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::timestamp_units_per_second>(
        "timestamp_units_per_second", "Timestamp units per Unix second (0=legacy retention)"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::enable_journal>(
        "enable_journal",
        "Whether this dataset records journal entries when Store journal is enabled"),
    getter<&PyDataSetInfo::inspect, &DatasetInspect::create_time>(
        "create_time", "Dataset creation time (Unix milliseconds)"),
    {},
};

}  // namespace

// Only getters are attached, so every attribute is read-only and the class has no methods of its
// own.
PyClass PyDataSetInfo::py_class = PyClass::of<PyDataSetInfo>({
    .name = "DataSetInfo",
    .doc = "Immutable dataset configuration info.",
    .getters = kGetters,
});

}  // namespace kelvaran::py
