// The Python class DatasetQueueConsumerPendingEntry: one outstanding delivery
// of a consumer group, copied out of a consumer group inspection. Read-only
// getters only; not constructible from Python.
#pragma once

#include "binding/class.h"
#include "queue/state_file.h"

namespace kelvaran::py {

struct PyDatasetQueueConsumerPendingEntry {
  PendingEntry entry;

  static PyClass py_class;
};

}  // namespace kelvaran::py
