// The Python class DatasetQueue: an open queue on one dataset, made only by
// Store.open_queue. Its members and methods are added with the queue bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyDatasetQueue {
  static PyClass py_class;
};

}  // namespace kelvaran::py
