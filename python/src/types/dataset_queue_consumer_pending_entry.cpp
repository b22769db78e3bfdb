/*
 * Exposes the four fields of one pending entry as read-only attributes. Each getter reads its
 * field through the stored PendingEntry member.
 */
#include "types/dataset_queue_consumer_pending_entry.h"

#include "binding/method.h"

namespace kelvaran::py {

namespace {

using Entry = PyDatasetQueueConsumerPendingEntry;

// All four docstrings are empty text.
PyGetSetDef kGetters[] = {
    getter<&Entry::entry, &PendingEntry::timestamp>("timestamp", ""),
    getter<&Entry::entry, &PendingEntry::start_time>("start_time", ""),
    getter<&Entry::entry, &PendingEntry::status>("status", ""),
    getter<&Entry::entry, &PendingEntry::retry_count>("retry_count", ""),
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
