// Test hooks for the queue classes without a Store: the queue of a dataset
// made by datasets.h, and a store-less journal (its queue, and as the
// journal hook of datasets created with `journal=`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "binding/class.h"
#include "journal/journal.h"

namespace kelvaran::testhooks {

// A journal opened in a directory the test picks, as a store would open it.
struct TestJournal {
  std::shared_ptr<Journal> journal;

  static py::PyClass py_class;
};

// Null-terminated table for PyModule_AddFunctions.
PyMethodDef* queue_functions();

}  // namespace kelvaran::testhooks
