// The store's registry of open datasets: DataSetKey to the shared handle the
// store gave out, behind a reader-writer lock. Shared (std::shared_ptr) by
// the store and its background tasks; each dataset's close hook holds it only
// weakly, so that no cycle (dataset -> close hook -> registry -> dataset)
// keeps a store's datasets alive after the store is gone.
//
// Every registration gets its own number; the close hook of a dataset
// removes the key only while that number is still the one registered, so an
// old handle closing late never unregisters a newer one.
//
// Lock order: the registry before a dataset's mutex. Handles leave the
// registry only as copies, and a handle that an insertion or removal takes
// out is released after the write lock is, so the last handle of a dataset
// (whose release closes its files) never goes under the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dataset/handle.h"
#include "dataset/key.h"
#include "util/lock.h"

namespace kelvaran {

class OpenDatasets {
 public:
  struct Entry {
    DatasetHandle handle;
    std::uint64_t registration = 0;
  };

  OpenDatasets() = default;
  OpenDatasets(const OpenDatasets&) = delete;
  OpenDatasets& operator=(const OpenDatasets&) = delete;

  // Lookups for the store: a poisoned lock is an internal fault.
  std::optional<DatasetHandle> find_or_fault(const DataSetKey& key);
  // A fresh registration number: the dataset's close hook is built with it
  // before the dataset is registered.
  std::uint64_t next_registration();
  // Registers `handle` under `key` with `registration`, replacing (and
  // releasing) an entry that was there. Poison: internal fault.
  void insert(const DataSetKey& key, DatasetHandle handle, std::uint64_t registration);

  // Lookups and walks for the background tasks and the close hook: a
  // poisoned lock counts as "nothing there".
  std::optional<DatasetHandle> find(const DataSetKey& key);
  // Copies of every registered (key, handle), for work done after the lock
  // is released. Empty when poisoned.
  std::vector<std::pair<DataSetKey, DatasetHandle>> snapshot();
  // Removes `key` when `registration` is the entry's number; the handle is
  // released after the lock. Skipped when poisoned.
  void remove_registered(const DataSetKey& key, std::uint64_t registration);

  bool poisoned() const { return table_.poisoned(); }
  std::size_t size();

 private:
  friend class OpenDatasetsTestPeer;

  std::atomic<std::uint64_t> next_registration_{1};
  RwLock<std::unordered_map<DataSetKey, Entry>> table_{"open datasets"};
};

}  // namespace kelvaran
