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
// For the same reason a callback is not this object's to collect: it belongs
// to the dataset, and the dataset's callbacks object, which every Python
// object holding the dataset shares (types/dataset_callbacks.h), visits it.
// This object visits that one, so a callback that refers back to it, or to
// any other object holding the dataset, is collected once all of them are
// garbage.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/class.h"
#include "binding/object.h"
#include "binding/result.h"
#include "dataset_queue/dataset_queue_consumer.h"
#include "types/wake_callback.h"

namespace kelvaran::py {

struct PyDatasetQueueConsumer {
  // First, so that it runs last (see ReleasedWakeCallbackDrain).
  ReleasedWakeCallbackDrain drain;
  // Internally synchronised; polled by several threads at once when the
  // interpreter lock is released.
  mutable DatasetQueueConsumer consumer;
  // The callbacks object of the consumer's dataset; never empty.
  Object callbacks;

  int traverse(visitproc visit, void* arg) const { return callbacks.visit(visit, arg); }

  static PyClass py_class;
};

// `callbacks`: the callbacks object of the queue the consumer was opened on.
PyResult<Object> make_dataset_queue_consumer(DatasetQueueConsumer consumer,
                                             const Object& callbacks);

}  // namespace kelvaran::py
