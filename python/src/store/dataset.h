// The Python class Dataset: one dataset of an open store, made only by Store.
// Its members (the data directory, the shared dataset handle, the per-store
// id, the read-only flag) and methods are added with the dataset bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyDataset {
  static PyClass py_class;
};

}  // namespace kelvaran::py
