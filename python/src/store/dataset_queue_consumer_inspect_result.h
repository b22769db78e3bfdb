// The Python class DatasetQueueConsumerInspectResult: what
// DatasetQueueConsumer.inspect returns, holding the group's info, state and
// pending entries. Read-only, not constructible from Python; its members and
// getters are added with the result bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyDatasetQueueConsumerInspectResult {
  static PyClass py_class;
};

}  // namespace kelvaran::py
