#include "types/journal_queue.h"

namespace kelvaran::py {

PyClass PyJournalQueue::py_class = PyClass::of<PyJournalQueue>({
    .name = "JournalQueue",
    .doc = "Python wrapper for the built-in journal queue.",
});

}  // namespace kelvaran::py
