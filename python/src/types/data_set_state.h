// The Python class DataSetState: the runtime state part of a dataset
// inspection, a copy taken when the call returned and never updated. Its
// getters read only the state fields of the inspection it holds. Read-only;
// not constructible from Python.
#pragma once

#include "binding/class.h"
#include "dataset/inspect.h"

namespace kelvaran::py {

struct PyDataSetState {
  DatasetInspect inspect;

  static PyClass py_class;
};

}  // namespace kelvaran::py
