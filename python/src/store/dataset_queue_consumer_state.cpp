/*
 * Registers the Python type DatasetQueueConsumerState with only its name and docstring; no getters
 * are given.
 */
#include "store/dataset_queue_consumer_state.h"

namespace kelvaran::py {

PyClass PyDatasetQueueConsumerState::py_class = PyClass::of<PyDatasetQueueConsumerState>({
    .name = "DatasetQueueConsumerState",
    .doc = "Durable state for a dataset queue consumer group.",
});

}  // namespace kelvaran::py
