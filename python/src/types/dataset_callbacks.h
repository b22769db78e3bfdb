// The wake callbacks that the queue of one engine dataset holds, as the
// cycle collector sees them.
//
// A callback registered through a DatasetQueueConsumer lives in the engine:
// dataset -> queue -> consumer group -> callback slot -> PyWakeCallback ->
// callable. Every Python object that reaches that chain (the Dataset
// objects, the Store that tracks the dataset, the DatasetQueue and its
// consumers, the query iterators) holds a share of the dataset, and several
// of them reach the same callable, while the callable has one reference
// only, the wrapper's. So no one of them may claim it: the engine part of
// the graph is stood for by one hidden object per engine dataset,
// PyDatasetCallbacks. Each of those Python objects holds a reference to it
// and visits it; it alone visits the callables registered on the dataset's
// queue, each once. A callable that refers back to any of them is then part
// of a cycle the collector can see, and is collected with them. They have no
// clear() of their own: the callbacks object is garbage along with them, and
// its clear() breaks every such cycle by emptying the slots.
//
// Only what the interpreter lock guards is read, plus the callback slots,
// whose mutex is never held while Python code runs or the interpreter lock
// is awaited: the collector may run inside any allocation, also one made
// while a dataset's mutex is held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <memory>
#include <vector>

#include "binding/class.h"
#include "binding/object.h"
#include "binding/result.h"
#include "dataset/handle.h"
#include "queue/notify.h"

namespace kelvaran::py {

struct PyDatasetCallbacks {
  // One callback registered through a consumer handle of the dataset's
  // queue, and the slot it was registered in. Both weak: the engine alone
  // decides how long they live (until cleared, or the group ends).
  struct Registration {
    std::weak_ptr<const std::function<void()>> callback;
    std::weak_ptr<CallbackSlot> slot;
  };

  explicit PyDatasetCallbacks(const void* dataset) : dataset(dataset) {}
  PyDatasetCallbacks(PyDatasetCallbacks&& other) noexcept;
  PyDatasetCallbacks& operator=(PyDatasetCallbacks&&) = delete;
  // Forgets the dataset's entry in the table of these objects.
  ~PyDatasetCallbacks();

  // Room for one more registration, after dropping those no longer in
  // force, so that note() cannot fail. Throws std::bad_alloc.
  void make_room();
  // Notes that `callback` was registered in `slot`, a slot of a consumer
  // handle of this dataset's queue; make_room() came first.
  void note(const WakeCallback& callback, const std::shared_ptr<CallbackSlot>& slot) noexcept;

  // Visits the callable of each registration still in force whose only
  // holder is its slot. A callback taken out by a write to run it is held
  // from outside, where the collector cannot see: it is left unvisited, and
  // so counts as reachable.
  int traverse(visitproc visit, void* arg) const;
  // Clears every slot that still holds the callback registered in it, then
  // drops the references that released.
  void clear();

  // The identity of the engine dataset (DatasetHandle::identity); null once
  // moved from.
  const void* dataset;
  // Changed only with the interpreter lock held.
  std::vector<Registration> registrations;

  static PyClass py_class;
};

// The object that stands for `dataset`'s callbacks: the one that exists
// while any Python object holds the dataset, else a new one. Every Python
// object that holds a share of an engine dataset holds this too and
// visits it.
PyResult<Object> dataset_callbacks(const DatasetHandle& dataset);

// The value of an object made by dataset_callbacks.
PyDatasetCallbacks& dataset_callbacks_value(const Object& callbacks);

}  // namespace kelvaran::py
