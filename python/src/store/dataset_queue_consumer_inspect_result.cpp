/*
 * Registers the Python type DatasetQueueConsumerInspectResult with only a name and docstring; no
 * getters or methods are passed here.
 */
#include "store/dataset_queue_consumer_inspect_result.h"

namespace kelvaran::py {

PyClass PyDatasetQueueConsumerInspectResult::py_class =
    PyClass::of<PyDatasetQueueConsumerInspectResult>({
        .name = "DatasetQueueConsumerInspectResult",
        .doc = "Result of DatasetQueueConsumer.inspect().",
    });

}  // namespace kelvaran::py
