// Test hooks that make kelvaran.Dataset objects without a Store: an engine
// dataset created or opened in a directory the test picks, with the context a
// store would attach (a block cache; a dirty-item queue when writable), and
// hand-made consumer group inspections for the queue result classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kelvaran::testhooks {

// Null-terminated table for PyModule_AddFunctions.
PyMethodDef* dataset_functions();

}  // namespace kelvaran::testhooks
