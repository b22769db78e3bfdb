// The Python class DataSetInfo: the configuration part of a dataset inspection
// (Dataset.inspect, Store.inspect_dataset), a copy taken when the call
// returned and never updated. Its getters read only the configuration fields
// of the inspection it holds. Read-only; not constructible from Python.
#pragma once

#include "binding/class.h"
#include "dataset/inspect.h"

namespace kelvaran::py {

struct PyDataSetInfo {
  DatasetInspect inspect;

  static PyClass py_class;
};

}  // namespace kelvaran::py
