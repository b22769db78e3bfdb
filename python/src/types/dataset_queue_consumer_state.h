// The Python class DatasetQueueConsumerState: a consumer group's durable
// state (its pending entries and processed timestamp), copied out of a
// consumer group inspection. Read-only getters only; not constructible from
// Python.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/class.h"
#include "queue/state_file.h"

namespace kelvaran::py {

struct PyDatasetQueueConsumerState {
  std::vector<PendingEntry> pending_entries;  // in stored order
  std::int64_t processed_ts = 0;

  static PyClass py_class;
};

}  // namespace kelvaran::py
