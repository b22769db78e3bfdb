// The shared state of one open dataset queue: its table of open consumer
// groups (name → group), the config each was opened with, and the queue's
// closed flag. The queue object, every consumer handle and, while the queue
// is attached, the dataset hold it (std::shared_ptr); it lives as long as its
// last holder.
//
// Locking, outermost first: the dataset's mutex (held by the dataset's
// flushes and its close when they call in here), the inner mutex `tables_`,
// then one group's state mutex. No code holding the inner mutex or a group
// state mutex waits for the dataset's mutex. The closed flags are atomic and
// read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/hooks.h"
#include "queue/consumer_state.h"
#include "queue/group_config.h"
#include "queue/notify.h"
#include "util/error.h"
#include "util/lock.h"

namespace kelvaran {

// What every handle of one group shares: its progress and its closed flag.
// The identity of this object tells a group from a newer one of the same
// name.
struct GroupShared {
  GroupShared(std::string group_name, ConsumerState state)
      : name(std::move(group_name)), state("state file", std::in_place, std::move(state)) {}
  GroupShared(const GroupShared&) = delete;
  GroupShared& operator=(const GroupShared&) = delete;

  const std::string name;
  // The group state mutex: "state file mutex poisoned" to the handles.
  Mutex<ConsumerState> state;
  std::atomic<bool> closed{false};
};

// One open group as the table keeps it. `slots` holds the callback slot of
// every handle opened on the group, so that a registered callback stays in
// force until the group is closed or dropped, even after its handle is gone.
struct ConsumerGroup {
  std::shared_ptr<GroupShared> shared;
  std::vector<std::shared_ptr<CallbackSlot>> slots;
};

class DatasetQueueState final : public DatasetQueueInner {
 public:
  struct Tables {
    std::map<std::string, ConsumerGroup, std::less<>> groups;
    std::map<std::string, ConsumerGroupConfig, std::less<>> configs;
  };

  DatasetQueueState() = default;
  DatasetQueueState(const DatasetQueueState&) = delete;
  DatasetQueueState& operator=(const DatasetQueueState&) = delete;

  // "queue inner mutex poisoned" when poisoned.
  Result<Mutex<Tables>::Guard> lock_tables() { return tables_.lock(); }

  // "queue inner mutex poisoned" when poisoned, as lock_tables() would
  // report, without taking the mutex.
  Status check_tables_usable() const {
    if (tables_.poisoned()) return fail(poisoned_error(tables_.name()));
    return {};
  }

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // QueueClosed "queue is closed" once closed.
  Status check_open() const;

  // Flushes the group's state when it is still open. A failed flush clears
  // the group's flush request, so that its next change asks for another.
  Status flush_group(std::string_view group) override;
  // Flushes every open group that has changes since its last flush,
  // skipping one whose state mutex is poisoned; goes on after a failure and
  // returns the first.
  Status flush_all() override;
  // Closes the queue for good: sets the closed flag, then closes every group
  // (closed flag, callbacks cleared, running entries released, state
  // flushed), going on after a failure and returning the first; the tables
  // are emptied either way.
  Status close_all_groups() override;
  std::uint32_t consumer_group_count() override;

 private:
  Mutex<Tables> tables_{"queue inner"};
  std::atomic<bool> closed_{false};
};

// A group's last steps, for a close, a drop or the queue's close: sets its
// closed flag, clears its callback slots, releases its running entries and
// flushes its state. Called with the inner mutex held; takes the group's
// state mutex.
Status close_group(ConsumerGroup& group);

}  // namespace kelvaran
