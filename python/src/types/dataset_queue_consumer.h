// The Python class DatasetQueueConsumer: a consumer of one group of a dataset's
// queue, made only by DatasetQueue.open_consumer. Its members and methods are
// added with the queue bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyDatasetQueueConsumer {
  static PyClass py_class;
};

}  // namespace kelvaran::py
