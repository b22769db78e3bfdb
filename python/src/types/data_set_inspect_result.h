// The Python class DataSetInspectResult: what Dataset.inspect and
// Store.inspect_dataset return. It keeps the engine's whole inspection; `info`
// and `state` copy their part into a new DataSetInfo or DataSetState at every
// access. Read-only getters only; not constructible from Python.
#pragma once

#include "binding/class.h"
#include "dataset/inspect.h"

namespace kelvaran::py {

struct PyDataSetInspectResult {
  DatasetInspect inspect;

  static PyClass py_class;
};

}  // namespace kelvaran::py
