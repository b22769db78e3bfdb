/*
 * Registers the Python type DatasetQueueConsumerInfo with only its name and docstring; no getters
 * are given.
 */
#include "store/dataset_queue_consumer_info.h"

namespace kelvaran::py {

PyClass PyDatasetQueueConsumerInfo::py_class = PyClass::of<PyDatasetQueueConsumerInfo>({
    .name = "DatasetQueueConsumerInfo",
    .doc = "Public configuration for a dataset queue consumer group.",
});

}  // namespace kelvaran::py
