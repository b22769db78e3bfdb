/*
 * Gives DataSetState its read-only attributes. Each entry pairs the held DatasetInspect with one
 * of its runtime fields, so the values are those of the moment inspect was called. Despite the
 * class doc's word "Mutable", nothing here changes them afterwards; to get fresh numbers, call
 * Dataset.inspect or Store.inspect_dataset again. The configuration fields of the same
 * DatasetInspect are left to DataSetInfo. Since each getter reads straight from the stored
 * snapshot, reading an attribute never reaches the engine and cannot fail on a closed dataset.
 */
#include "types/data_set_state.h"

#include "binding/method.h"

namespace kelvaran::py {

namespace {

using State = PyDataSetState;

// The getter template converts each field by its C++ type, so whether a value can come back as
// None depends on the field's type in DatasetInspect, as the base_timestamp docstring says. The
// empty entry at the end is the sentinel CPython requires to end the array.
PyGetSetDef kGetters[] = {
    getter<&State::inspect, &DatasetInspect::latest_written_timestamp>("latest_written_timestamp",
                                                                       "Highest written timestamp"),
    getter<&State::inspect, &DatasetInspect::open_data_segments>(
        "open_data_segments", "Number of currently open data segments"),
    getter<&State::inspect, &DatasetInspect::data_segments>("data_segments",
                                                            "Total number of data segments"),
    getter<&State::inspect, &DatasetInspect::total_record_count>(
        "total_record_count", "Total record count across all data segments"),
    getter<&State::inspect, &DatasetInspect::total_data_size>(
        "total_data_size", "Total used space across all data segments (bytes)"),
    getter<&State::inspect, &DatasetInspect::total_uncompressed_size>(
        "total_uncompressed_size", "Total uncompressed size across all data segments (bytes)"),
    getter<&State::inspect, &DatasetInspect::total_invalid_record_count>(
        "total_invalid_record_count", "Total invalid record count across all data segments"),
    getter<&State::inspect, &DatasetInspect::min_timestamp>(
        "min_timestamp", "Global minimum timestamp from the index-visible range"),
    getter<&State::inspect, &DatasetInspect::max_timestamp>(
        "max_timestamp", "Global maximum timestamp from the index-visible range"),
    getter<&State::inspect, &DatasetInspect::open_index_segments>(
        "open_index_segments", "Number of currently open index segments"),
    getter<&State::inspect, &DatasetInspect::index_segments>("index_segments",
                                                             "Total number of index segments"),
    getter<&State::inspect, &DatasetInspect::pending_index_entries>(
        "pending_index_entries", "Number of in-memory buffered index entries"),
    getter<&State::inspect, &DatasetInspect::base_timestamp>(
        "base_timestamp", "Index base timestamp (None if no data)"),
    getter<&State::inspect, &DatasetInspect::read_only>("read_only",
                                                        "Whether the dataset is in read-only mode"),
    getter<&State::inspect, &DatasetInspect::has_block_cache>("has_block_cache",
                                                              "Whether BlockCache is enabled"),
    getter<&State::inspect, &DatasetInspect::has_journal>("has_journal",
                                                          "Whether Journal is enabled"),
    getter<&State::inspect, &DatasetInspect::has_queue>(
        "has_queue", "Whether the dataset has an associated Queue"),
    getter<&State::inspect, &DatasetInspect::queue_consumer_groups>(
        "queue_consumer_groups", "Number of queue consumer groups"),
    {},
};

}  // namespace

// No methods or setters are given, so assigning to any of these attributes from Python fails.
PyClass PyDataSetState::py_class = PyClass::of<PyDataSetState>({
    .name = "DataSetState",
    .doc = "Mutable dataset state info.",
    .getters = kGetters,
});

}  // namespace kelvaran::py
