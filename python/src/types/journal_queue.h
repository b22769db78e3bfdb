// The Python class JournalQueue: the store's journal queue, made only by
// Store.open_journal_queue. Its members and methods are added with the queue
// bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyJournalQueue {
  static PyClass py_class;
};

}  // namespace kelvaran::py
