// The Python class DatasetQueueConsumerInspectResult: what
// DatasetQueueConsumer.inspect returns. It keeps the whole inspection of one
// consumer group; `info` and `state` copy their part into a new object at
// every access. Read-only getters only; not constructible from Python.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/class.h"
#include "queue/group_config.h"
#include "queue/state_file.h"

namespace kelvaran::py {

// One consumer group as an inspection saw it: a snapshot, never updated.
struct ConsumerGroupSnapshot {
  std::string group_name;
  ConsumerGroupConfig config;
  std::int64_t processed_ts = 0;
  std::vector<PendingEntry> pending_entries;  // in stored order
};

struct PyDatasetQueueConsumerInspectResult {
  ConsumerGroupSnapshot snapshot;

  static PyClass py_class;
};

}  // namespace kelvaran::py
