// The Python class DatasetQueueConsumerPendingEntry: one pending record of a
// consumer group inspection. Read-only, not constructible from Python; its
// members and getters are added with the result bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyDatasetQueueConsumerPendingEntry {
  static PyClass py_class;
};

}  // namespace kelvaran::py
