// The Python class JournalQueue: the store's journal queue, a thin wrapper
// over the engine's JournalQueue handle. Made only by
// Store.open_journal_queue (through make_journal_queue); not constructible
// from Python. Every method takes the shared borrow only. Releasing the
// object drops its handle only; the journal keeps the queue.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/class.h"
#include "journal/queue.h"

namespace kelvaran::py {

struct PyJournalQueue {
  // Internally synchronised, so the shared-borrow methods may use it.
  mutable JournalQueue queue;

  static PyClass py_class;
};

// A new JournalQueue object over `queue`: a new reference, or nullptr with a
// Python error set.
PyObject* make_journal_queue(JournalQueue queue);

}  // namespace kelvaran::py
