// Store-wide queue of files that changed since their last flush: each
// changed segment (and each changed consumer group) announces itself once
// through its dataset's key-bound notifier; the periodic background flush and
// explicit dataset flushes then flush exactly the announced files.
//
// Lock order: a dataset's lock, then the queue's lock. The queue lock is never
// held while another lock is taken, and a poisoned queue lock is an internal
// fault.
#pragma once

#include <memory>
#include <vector>

#include "dataset/key.h"
#include "dirty_tracker.h"
#include "util/lock.h"

namespace kelvaran {

struct DirtyEntry {
  DataSetKey key;
  DirtyItem item;
  friend bool operator==(const DirtyEntry&, const DirtyEntry&) = default;
};

// One dataset's share of a drained queue, items in queue order.
struct DirtyBatch {
  DataSetKey key;
  std::vector<DirtyItem> items;
};

// First-in first-out, unbounded, shared (std::shared_ptr) by the background
// tasks, the context of every dataset of a writable store and the notifiers
// of their segments; it lives as long as its last holder. Entries are not
// deduplicated: the announcing side keeps the queue to one entry per changed
// file per flush cycle (DirtyTracker), and the flushing side skips stale or
// repeated items.
class DirtyQueue {
 public:
  DirtyQueue() = default;
  DirtyQueue(const DirtyQueue&) = delete;
  DirtyQueue& operator=(const DirtyQueue&) = delete;

  // Appends at the back.
  void push(const DataSetKey& key, DirtyItem item);

  // Removes every entry and returns them in queue order (background flush).
  std::vector<DirtyEntry> take_all();

  // Removes, in one critical section, every entry of `key` and returns their
  // items in queue order; other datasets' entries stay queued in their order
  // (a dataset's own flush).
  std::vector<DirtyItem> take_dataset(const DataSetKey& key);

 private:
  friend class DirtyQueueTestPeer;

  // Guarded by its own mutex; the lock is held only for one operation.
  Mutex<std::vector<DirtyEntry>> entries_{"dirty-item queue"};
};

// Groups drained entries by dataset, in order of each key's first appearance,
// keeping queue order within each key.
std::vector<DirtyBatch> group_by_dataset(std::vector<DirtyEntry> entries);

// A dataset's sink on the queue: appends (this dataset's key, item).
class KeyedDirtyNotifier final : public DirtySink {
 public:
  KeyedDirtyNotifier(DataSetKey key, std::shared_ptr<DirtyQueue> queue)
      : key_(std::move(key)), queue_(std::move(queue)) {}

  void notify(DirtyItem item) const override { queue_->push(key_, std::move(item)); }

  const DataSetKey& key() const { return key_; }
  const std::shared_ptr<DirtyQueue>& queue() const { return queue_; }

 private:
  DataSetKey key_;
  std::shared_ptr<DirtyQueue> queue_;  // never null
};

// The handle a dataset gives its segment set and index.
inline DirtyNotifier make_dirty_notifier(DataSetKey key, std::shared_ptr<DirtyQueue> queue) {
  return DirtyNotifier(
      std::make_shared<const KeyedDirtyNotifier>(std::move(key), std::move(queue)));
}

}  // namespace kelvaran
