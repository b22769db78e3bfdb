// The Python class DatasetQueueConsumer: one consumer handle of a consumer
// group of a dataset's queue, a thin wrapper over the engine's
// DatasetQueueConsumer. Made only by DatasetQueue.open_consumer; not
// constructible from Python.
//
// Every method takes the shared borrow only. A blocking poll waits with the
// interpreter lock released (types/queue_poll.h). Releasing the object drops
// the handle only: what it polled stays pending in the group, and a wake
// callback it registered stays in force, since the group keeps the handle's
// callback slot, until the group is closed or dropped.
//
// For the same reason the object takes no part in cycle collection: while a
// callback is registered the engine's group holds it, a root the collector
// cannot see, and the callback is meant to keep running; once the group is
// closed or dropped the engine empties the slot and the callable is released
// by reference counting.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/class.h"
#include "binding/result.h"
#include "queue/dataset_queue_consumer.h"
#include "types/wake_callback.h"

namespace kelvaran::py {

struct PyDatasetQueueConsumer {
  // First, so that it runs last (see ReleasedWakeCallbackDrain).
  ReleasedWakeCallbackDrain drain;
  // Internally synchronised; polled by several threads at once when the
  // interpreter lock is released.
  mutable DatasetQueueConsumer consumer;

  static PyClass py_class;
};

PyResult<Object> make_dataset_queue_consumer(DatasetQueueConsumer consumer);

}  // namespace kelvaran::py
