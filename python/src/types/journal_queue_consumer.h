// The Python class JournalQueueConsumer: a consumer of the store's journal
// queue, made only by JournalQueue.open_consumer. Its members and methods are
// added with the queue bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyJournalQueueConsumer {
  static PyClass py_class;
};

}  // namespace kelvaran::py
