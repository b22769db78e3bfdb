// The announcing side of flushing. Mapped files reach the disk only when
// their view is flushed, so instead of flushing after every write each
// changed file announces itself once per flush cycle to a sink; the dataset
// layer's sink puts it on the store-wide dirty-item queue (dataset/
// dirty_queue.h), whose drains flush exactly the announced files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

// Where a file's owner announces it. Implementations are shared by every
// segment of one owner and must be callable from any of them.
class DirtySink {
 public:
  virtual ~DirtySink() = default;
  virtual void notify(DirtyItem item) const = 0;
};

// A cheap copyable handle on a sink, given to a segment set or index and
// copied into every segment they hold; the sink lives as long as its last
// handle.
class DirtyNotifier {
 public:
  explicit DirtyNotifier(std::shared_ptr<const DirtySink> sink) : sink_(std::move(sink)) {}

  void notify(DirtyItem item) const { sink_->notify(std::move(item)); }
  const DirtySink& sink() const { return *sink_; }

 private:
  std::shared_ptr<const DirtySink> sink_;  // never null
};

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
  // Inline: every record write of a data and an index segment passes here,
  // and nearly always finds the file announced already.
  void mark_changed() {
    clean_ = false;
    if (!notified_) [[unlikely]]
      announce_if_needed();
  }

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
