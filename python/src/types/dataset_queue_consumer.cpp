#include "types/dataset_queue_consumer.h"

namespace kelvaran::py {

PyClass PyDatasetQueueConsumer::py_class = PyClass::of<PyDatasetQueueConsumer>({
    .name = "DatasetQueueConsumer",
    .doc = "Python wrapper for DatasetQueueConsumer.\n\n"
           "Polls for new records from a consumer group with configurable timeout.\n"
           "Multiple consumers for the same group share progress via mmap.",
});

}  // namespace kelvaran::py
