/*
 * Registers the Python type DatasetQueueConsumerPendingEntry with only a name and docstring; no
 * getters or methods are passed here.
 */
#include "store/dataset_queue_consumer_pending_entry.h"

namespace kelvaran::py {

PyClass PyDatasetQueueConsumerPendingEntry::py_class =
    PyClass::of<PyDatasetQueueConsumerPendingEntry>({
        .name = "DatasetQueueConsumerPendingEntry",
        .doc = "Pending queue record state returned by DatasetQueueConsumer.inspect().",
    });

}  // namespace kelvaran::py
