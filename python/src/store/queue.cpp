/*
 * Registers the four queue types, two over a dataset's queue and two over the journal queue. Each
 * is registered with only a name and a docstring.
 */
#include "store/queue.h"

namespace kelvaran::py {

PyClass PyDatasetQueue::py_class = PyClass::of<PyDatasetQueue>({
    .name = "DatasetQueue",
    .doc = "Python wrapper for DatasetQueue.\n\n"
           "Maintains an open queue on a dataset, allowing push and consumer\n"
           "group operations.",
});

// The consumer's PyClass is registered separately from its queue's; only the queue's own methods
// can create one.
PyClass PyDatasetQueueConsumer::py_class = PyClass::of<PyDatasetQueueConsumer>({
    .name = "DatasetQueueConsumer",
    .doc = "Python wrapper for DatasetQueueConsumer.\n\n"
           "Polls for new records from a consumer group with configurable timeout.\n"
           "Multiple consumers for the same group share progress via mmap.",
});

// The journal queue wraps the store's built-in journal rather than a dataset's queue.
PyClass PyJournalQueue::py_class = PyClass::of<PyJournalQueue>({
    .name = "JournalQueue",
    .doc = "Python wrapper for the built-in journal queue.",
});

PyClass PyJournalQueueConsumer::py_class = PyClass::of<PyJournalQueueConsumer>({
    .name = "JournalQueueConsumer",
    .doc = "Python wrapper for a journal queue consumer.",
});

}  // namespace kelvaran::py
