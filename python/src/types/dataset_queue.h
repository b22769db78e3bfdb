// The Python class DatasetQueue: the open queue of one dataset, a thin
// wrapper over the engine's DatasetQueue handle. Made only by
// Store.open_queue (through make_dataset_queue); not constructible from
// Python.
//
// Every method takes the shared borrow only, converts its arguments, makes
// one engine call and converts the result. Wake callbacks that a push
// signals run after the engine call has released its locks, before the
// method returns. Releasing the object drops its share of the handle only:
// the queue stays open, and so do its groups.
//
// The object takes part in cycle collection through the dataset's callbacks
// object (types/dataset_callbacks.h): a wake callback that refers back to it
// is collected with it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/class.h"
#include "binding/object.h"
#include "dataset_queue/dataset_queue.h"
#include "types/wake_callback.h"

namespace kelvaran::py {

struct PyDatasetQueue {
  // First, so that it runs last: the handle may hold the last share of its
  // groups' callbacks.
  ReleasedWakeCallbackDrain drain;
  // Internally synchronised (the queue locks what it changes), so the
  // shared-borrow methods may use it.
  mutable DatasetQueue queue;
  // The callbacks object of the queue's dataset; never empty.
  Object callbacks;

  int traverse(visitproc visit, void* arg) const { return callbacks.visit(visit, arg); }

  static PyClass py_class;
};

// A new DatasetQueue object over `queue`: a new reference, or nullptr with a
// Python error set.
PyObject* make_dataset_queue(DatasetQueue queue);

}  // namespace kelvaran::py
