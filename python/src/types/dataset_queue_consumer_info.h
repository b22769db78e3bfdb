// The Python class DatasetQueueConsumerInfo: a consumer group's name and
// public configuration, copied out of a consumer group inspection
// (DatasetQueueConsumer.inspect). Read-only getters only; not constructible
// from Python.
#pragma once

#include <string>

#include "binding/class.h"
#include "queue/group_config.h"

namespace kelvaran::py {

struct PyDatasetQueueConsumerInfo {
  std::string group_name;
  ConsumerGroupConfig config;

  static PyClass py_class;
};

}  // namespace kelvaran::py
