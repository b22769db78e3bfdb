// The result classes: plain read-only snapshots that Store, Dataset and the
// queue consumers return. None can be constructed from Python. Their members
// and getters are added with the result bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyDataSetInfo {
  static PyClass py_class;
};
struct PyDataSetState {
  static PyClass py_class;
};
struct PyDataSetInspectResult {
  static PyClass py_class;
};
struct PyDatasetQueueConsumerInfo {
  static PyClass py_class;
};
struct PyDatasetQueueConsumerState {
  static PyClass py_class;
};
struct PyDatasetQueueConsumerPendingEntry {
  static PyClass py_class;
};
struct PyDatasetQueueConsumerInspectResult {
  static PyClass py_class;
};

}  // namespace kelvaran::py
