// The Python class DataSetInspectResult: what Dataset.inspect and
// Store.inspect_dataset return, holding a DataSetInfo and a DataSetState. Read-
// only, not constructible from Python; its members and getters are added with
// the result bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyDataSetInspectResult {
  static PyClass py_class;
};

}  // namespace kelvaran::py
