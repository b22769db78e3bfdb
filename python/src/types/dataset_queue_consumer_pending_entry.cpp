#include "types/dataset_queue_consumer_pending_entry.h"

#include <cstdint>

#include "binding/method.h"

namespace kelvaran::py {

namespace {

using Entry = PyDatasetQueueConsumerPendingEntry;

std::int64_t timestamp(const Entry& e) { return e.entry.timestamp; }
std::int64_t start_time(const Entry& e) { return e.entry.start_time; }
std::uint8_t status(const Entry& e) { return e.entry.status; }
std::uint8_t retry_count(const Entry& e) { return e.entry.retry_count; }

PyGetSetDef kGetters[] = {
    getter<timestamp>("timestamp", ""),
    getter<start_time>("start_time", ""),
    getter<status>("status", ""),
    getter<retry_count>("retry_count", ""),
    {},
};

}  // namespace

PyClass PyDatasetQueueConsumerPendingEntry::py_class =
    PyClass::of<PyDatasetQueueConsumerPendingEntry>({
        .name = "DatasetQueueConsumerPendingEntry",
        .doc = "Pending queue record state returned by DatasetQueueConsumer.inspect().",
        .getters = kGetters,
    });

}  // namespace kelvaran::py
