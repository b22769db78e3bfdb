#include "types/data_set_state.h"

#include "binding/method.h"

namespace kelvaran::py {

namespace {

using State = PyDataSetState;

std::optional<std::int64_t> latest_written_timestamp(const State& s) {
  return s.inspect.latest_written_timestamp;
}
std::uint32_t open_data_segments(const State& s) { return s.inspect.open_data_segments; }
std::uint32_t data_segments(const State& s) { return s.inspect.data_segments; }
std::uint64_t total_record_count(const State& s) { return s.inspect.total_record_count; }
std::uint64_t total_data_size(const State& s) { return s.inspect.total_data_size; }
std::uint64_t total_uncompressed_size(const State& s) { return s.inspect.total_uncompressed_size; }
std::uint64_t total_invalid_record_count(const State& s) {
  return s.inspect.total_invalid_record_count;
}
std::optional<std::int64_t> min_timestamp(const State& s) { return s.inspect.min_timestamp; }
std::optional<std::int64_t> max_timestamp(const State& s) { return s.inspect.max_timestamp; }
std::uint32_t open_index_segments(const State& s) { return s.inspect.open_index_segments; }
std::uint32_t index_segments(const State& s) { return s.inspect.index_segments; }
std::uint32_t pending_index_entries(const State& s) { return s.inspect.pending_index_entries; }
std::optional<std::int64_t> base_timestamp(const State& s) { return s.inspect.base_timestamp; }
bool read_only(const State& s) { return s.inspect.read_only; }
bool has_block_cache(const State& s) { return s.inspect.has_block_cache; }
bool has_journal(const State& s) { return s.inspect.has_journal; }
bool has_queue(const State& s) { return s.inspect.has_queue; }
std::uint32_t queue_consumer_groups(const State& s) { return s.inspect.queue_consumer_groups; }

PyGetSetDef kGetters[] = {
    getter<latest_written_timestamp>("latest_written_timestamp", "Highest written timestamp"),
    getter<open_data_segments>("open_data_segments", "Number of currently open data segments"),
    getter<data_segments>("data_segments", "Total number of data segments"),
    getter<total_record_count>("total_record_count", "Total record count across all data segments"),
    getter<total_data_size>("total_data_size", "Total used space across all data segments (bytes)"),
    getter<total_uncompressed_size>("total_uncompressed_size",
                                    "Total uncompressed size across all data segments (bytes)"),
    getter<total_invalid_record_count>("total_invalid_record_count",
                                       "Total invalid record count across all data segments"),
    getter<min_timestamp>("min_timestamp", "Global minimum timestamp from the index-visible range"),
    getter<max_timestamp>("max_timestamp", "Global maximum timestamp from the index-visible range"),
    getter<open_index_segments>("open_index_segments", "Number of currently open index segments"),
    getter<index_segments>("index_segments", "Total number of index segments"),
    getter<pending_index_entries>("pending_index_entries",
                                  "Number of in-memory buffered index entries"),
    getter<base_timestamp>("base_timestamp", "Index base timestamp (None if no data)"),
    getter<read_only>("read_only", "Whether the dataset is in read-only mode"),
    getter<has_block_cache>("has_block_cache", "Whether BlockCache is enabled"),
    getter<has_journal>("has_journal", "Whether Journal is enabled"),
    getter<has_queue>("has_queue", "Whether the dataset has an associated Queue"),
    getter<queue_consumer_groups>("queue_consumer_groups", "Number of queue consumer groups"),
    {},
};

}  // namespace

PyClass PyDataSetState::py_class = PyClass::of<PyDataSetState>({
    .name = "DataSetState",
    .doc = "Mutable dataset state info.",
    .getters = kGetters,
});

}  // namespace kelvaran::py
