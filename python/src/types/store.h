// The Python class Store: the module's entry object. Store.open opens an
// engine store on a data directory; the object hands out Dataset objects,
// opens dataset queues and the journal queue, and passes journal reads,
// listing, inspection, drops and the background controls to the engine.
// Store() makes a closed store, which can only be closed (and fails), used
// as a context manager, or asked for open_queue (and fails).
//
// Every Dataset object handed out is tracked under a per-store id (1, 2, ...,
// never reused and never written anywhere; distinct from the persistent
// dataset identifier). close() flushes and closes every tracked dataset,
// then releases the engine store; deallocation of an open store only
// flushes them before releasing it. Failures of those flushes and closes are
// discarded.
//
// The object takes part in cycle collection through the callbacks object of
// each tracked dataset (types/dataset_callbacks.h): the engine store holds
// those datasets too, and a wake callback that refers back to the store is
// collected with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "binding/class.h"
#include "binding/object.h"
#include "dataset/handle.h"
#include "store/store.h"

namespace kelvaran::py {

struct PyStore {
  // A handle given to a Dataset object, with the callbacks object of its
  // dataset (never empty).
  struct Tracked {
    DatasetHandle handle;
    Object callbacks;
  };

  // Null while closed (made by Store(), or after close()).
  std::unique_ptr<Store> store;
  // Per-store id to the handle given to that Dataset object. Opening one
  // dataset twice adds two entries sharing one handle. Emptied only by
  // close() and deallocation (a dropped dataset keeps its entry). Every
  // dataset of the engine store's registry that Python code can reach is
  // tracked here too.
  std::map<std::uint64_t, Tracked> datasets;
  // The id of the next Dataset handed out; only grows.
  std::uint64_t next_id = 1;

  PyStore() = default;
  explicit PyStore(std::unique_ptr<Store> s) : store(std::move(s)) {}
  PyStore(PyStore&&) noexcept = default;
  PyStore& operator=(PyStore&&) noexcept = default;
  PyStore(const PyStore&) = delete;
  PyStore& operator=(const PyStore&) = delete;
  // An open store: flushes the tracked datasets (without closing them),
  // then releases the engine store, which stops its background thread and
  // flushes the journal.
  ~PyStore();

  int traverse(visitproc visit, void* arg) const;

  static PyClass py_class;
};

}  // namespace kelvaran::py
