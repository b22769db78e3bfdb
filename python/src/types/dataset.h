// The Python class Dataset: one dataset of an open store, a thin wrapper over
// a shared DatasetHandle. Made only by Store (through make_dataset); not
// constructible from Python.
//
// Every method converts its arguments first, then makes one engine call with
// the interpreter lock held, then converts the result: no engine lock is held
// while Python code (an argument's __index__, a byte sequence's items, the
// wake callbacks a write signals, which run after the engine call) runs.
// Errors of the engine are raised as the Kvar exception of their kind.
//
// Releasing the object releases its share of the handle only; the dataset
// itself stays open while the store (or an iterator's cursor) holds it.
//
// The object takes part in cycle collection through the dataset's callbacks
// object (types/dataset_callbacks.h): a wake callback that refers back to it
// is collected with it.
#pragma once

#include <cstdint>
#include <string>

#include "binding/class.h"
#include "binding/object.h"
#include "binding/result.h"
#include "dataset/handle.h"

namespace kelvaran::py {

struct PyDataset {
  // The dataset's base directory as the handle reported it when the object
  // was made; shown as text with anything not valid UTF-8 replaced by U+FFFD.
  std::string data_dir;
  // Internally synchronised: the handle locks the dataset for every call, so
  // the shared-borrow methods may use it too.
  mutable DatasetHandle handle;
  // The per-store id the Python Store assigned (Store.open_queue takes it).
  std::uint64_t id = 0;
  // Set when the store that made the object is read-only: the five modifying
  // methods then refuse before reaching the engine.
  bool read_only = false;
  // The callbacks object of the handle's dataset; never empty.
  Object callbacks;

  int traverse(visitproc visit, void* arg) const { return callbacks.visit(visit, arg); }

  static PyClass py_class;
};

// A new Dataset object over `handle`.
PyResult<Object> make_dataset(DatasetHandle handle, std::uint64_t id, bool read_only);

}  // namespace kelvaran::py
