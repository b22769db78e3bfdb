// The Python class DatasetQueueConsumerInfo: the configuration part of a
// consumer group inspection (DatasetQueueConsumer.inspect). Read-only, not
// constructible from Python; its members and getters are added with the result
// bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyDatasetQueueConsumerInfo {
  static PyClass py_class;
};

}  // namespace kelvaran::py
