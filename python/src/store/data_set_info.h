// The Python class DataSetInfo: the configuration part of a dataset inspection
// (Dataset.inspect, Store.inspect_dataset), a copy taken when the call
// returned. Read-only, not constructible from Python; its members and getters
// are added with the result bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyDataSetInfo {
  static PyClass py_class;
};

}  // namespace kelvaran::py
