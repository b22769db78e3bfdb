#include "types/journal_queue_consumer.h"

namespace kelvaran::py {

PyClass PyJournalQueueConsumer::py_class = PyClass::of<PyJournalQueueConsumer>({
    .name = "JournalQueueConsumer",
    .doc = "Python wrapper for a journal queue consumer.",
});

}  // namespace kelvaran::py
