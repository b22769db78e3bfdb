// The Python class DataSetState: the state part of a dataset inspection, a copy
// taken when the call returned. Read-only, not constructible from Python; its
// members and getters are added with the result bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyDataSetState {
  static PyClass py_class;
};

}  // namespace kelvaran::py
