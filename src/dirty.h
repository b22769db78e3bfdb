// Store-wide queue of files that changed since their last flush. Mapped files
// reach the disk only when their view is flushed, so instead of flushing after
// every write each changed segment (and each changed consumer group) announces
// itself once here; the periodic background flush and explicit dataset
// flushes then flush exactly the announced files.
//
// Lock order: a dataset's lock, then the queue's lock. The queue lock is never
// held while another lock is taken, and a poisoned queue lock is an internal
// fault.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dataset_key.h"
#include "util/lock.h"

namespace kelvaran {

// A data segment, by the start offset that names its file.
struct DirtyDataSegment {
  std::uint64_t start = 0;
  friend bool operator==(const DirtyDataSegment&, const DirtyDataSegment&) = default;
};
// An index segment, by the start timestamp that names its file.
struct DirtyIndexSegment {
  std::int64_t start_timestamp = 0;
  friend bool operator==(const DirtyIndexSegment&, const DirtyIndexSegment&) = default;
};
// A consumer group of the dataset's queue, by name.
struct DirtyConsumerGroup {
  std::string name;
  friend bool operator==(const DirtyConsumerGroup&, const DirtyConsumerGroup&) = default;
};

// What needs flushing within one dataset.
using DirtyItem = std::variant<DirtyDataSegment, DirtyIndexSegment, DirtyConsumerGroup>;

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
  Mutex<std::vector<DirtyEntry>> entries_;
};

// Groups drained entries by dataset, in order of each key's first appearance,
// keeping queue order within each key.
std::vector<DirtyBatch> group_by_dataset(std::vector<DirtyEntry> entries);

// A dataset's handle on the queue, given to its segment set and index and
// copied into every segment they hold.
class DirtyNotifier {
 public:
  DirtyNotifier(DataSetKey key, std::shared_ptr<DirtyQueue> queue)
      : key_(std::move(key)), queue_(std::move(queue)) {}

  // Appends (this dataset's key, item) to the queue.
  void notify(DirtyItem item) const { queue_->push(key_, std::move(item)); }

  const DataSetKey& key() const { return key_; }
  const std::shared_ptr<DirtyQueue>& queue() const { return queue_; }

 private:
  DataSetKey key_;
  std::shared_ptr<DirtyQueue> queue_;  // never null
};

// Gives `notifier` (or, when empty, the lack of one) to every open segment of
// `segments`, a map whose entries hold either an `Open` segment or a closed
// one; a closed segment is given the owner's notifier when it opens.
template <class Open, class SegmentMap>
void install_notifier(SegmentMap& segments, const std::optional<DirtyNotifier>& notifier) {
  for (auto& [start, entry] : segments) {
    auto* open = std::get_if<Open>(&entry);
    if (open == nullptr) continue;
    if (notifier) {
      open->set_dirty_notifier(*notifier);
    } else {
      open->clear_dirty_notifier();
    }
  }
}

// The once-per-flush-cycle rule for one file, embedded in the file's owner
// (a data or index segment) and guarded by that owner's lock, i.e. the
// dataset's. "Clean" means the view holds no unflushed change; "notified"
// means the file has an entry on the queue since its last flush.
class DirtyTracker {
 public:
  // `clean` is false for a file that was just created or changed before the
  // tracker existed; installing a notifier then announces it.
  explicit DirtyTracker(DirtyItem self, bool clean = true)
      : self_(std::move(self)), clean_(clean) {}

  // Installs (or replaces) the notifier. A file with unflushed changes that
  // is not on the queue yet announces itself at once.
  void set_notifier(DirtyNotifier notifier);

  // Every change of the file: it is no longer clean, and the first change
  // since the last flush puts it on the queue (when a notifier is installed).
  void mark_changed();

  // The file's view was flushed: clean again, and the next change announces
  // it anew.
  void mark_flushed() {
    clean_ = true;
    notified_ = false;
  }

  bool is_clean() const { return clean_; }
  bool is_notified() const { return notified_; }
  bool has_notifier() const { return notifier_.has_value(); }
  const DirtyItem& item() const { return self_; }

 private:
  void announce_if_needed();

  DirtyItem self_;
  std::optional<DirtyNotifier> notifier_;
  bool clean_;
  bool notified_ = false;
};

}  // namespace kelvaran
