// The queue classes: DatasetQueue and DatasetQueueConsumer over a dataset's
// queue, JournalQueue and JournalQueueConsumer over the store's journal
// queue. Made only by Store.open_queue, Store.open_journal_queue and
// open_consumer. Their members and methods are added with the queue bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyDatasetQueue {
  static PyClass py_class;
};
struct PyDatasetQueueConsumer {
  static PyClass py_class;
};
struct PyJournalQueue {
  static PyClass py_class;
};
struct PyJournalQueueConsumer {
  static PyClass py_class;
};

}  // namespace kelvaran::py
