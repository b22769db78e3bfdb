// The journal queue: delivers the journal's records, in sequence order, to
// durable consumer groups. Each group receives every record appended after
// it was first created; inside a group each record goes to one handle,
// which acknowledges it by sequence. A delivery not acknowledged in time is
// made again, up to the group's retry limit. A group's state lives in its
// state file under .journal/logs/queue/, named by the group: every change is
// written into the mapped file at once and reaches the disk with the next
// journal flush or the queue's close.
//
// One queue per journal, kept in the journal's queue slot for the journal's
// life; JournalQueue is a handle to it, and every copy shares the groups,
// the wake-up state and the closed flag. Closing is for good.
//
// Locks: the queue mutex (group and config tables), one mutex per group
// state, the journal log mutex, the QueueNotify and slot mutexes. Orders
// used: queue mutex, then log mutex (released before a state file is
// opened); queue mutex, then a group's state mutex (flush, close). The
// consumer paths never hold a group's state mutex and the log mutex at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "journal/log.h"
#include "queue/consumer_state.h"
#include "queue/group_config.h"
#include "queue/notify.h"
#include "util/error.h"
#include "util/file.h"
#include "util/lock.h"

namespace kelvaran {

// The journal log as the journal and its queue share it; the mutex is the
// journal's log mutex ("journal log mutex poisoned").
using SharedJournalLog = std::shared_ptr<Mutex<JournalLog>>;

class JournalQueueConsumer;

class JournalQueue {
 public:
  // A new, open queue without groups over the journal's log. `queue_dir` is
  // created with the first group's state file.
  JournalQueue(Path queue_dir, SharedJournalLog log);

  // Joins the group `name`, creating it (or loading its state file) when it
  // is not open yet. A new group starts after the journal's last record.
  // InvalidData for a bad name or another config than the open group's;
  // QueueClosed "journal queue is closed".
  Result<JournalQueueConsumer> open_consumer(std::string_view name,
                                             const ConsumerGroupConfig& config);
  // Closes the queue for good: flushes every group's state (running
  // deliveries stay running in the file; the next load releases them),
  // empties the tables and wakes every waiting poller. Every group is
  // flushed even when one fails; the first failure is returned. A second
  // close succeeds at once.
  Status close();
  // Writes and flushes every open group's state; every group is visited and
  // the first failure returned. The journal's flush.
  Status flush();

  // The wake-up state the journal signals after every append.
  const std::shared_ptr<QueueNotify>& notify() const;
  bool is_closed() const;
  // The open groups' names, ascending.
  Result<std::vector<std::string>> group_names() const;

  // The state shared by every handle of one queue; defined in queue.cpp.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// One consumer handle of a journal group. Owns its callback slot, which
// lives exactly as long as the handle; shares the group's state with the
// group's other handles. There is no per-handle close: a handle is closed
// when its queue is. Move-only.
class JournalQueueConsumer {
 public:
  using GroupState = Mutex<ConsumerState>;

  JournalQueueConsumer(JournalQueueConsumer&&) noexcept = default;
  JournalQueueConsumer& operator=(JournalQueueConsumer&&) noexcept = default;
  JournalQueueConsumer(const JournalQueueConsumer&) = delete;
  JournalQueueConsumer& operator=(const JournalQueueConsumer&) = delete;
  ~JournalQueueConsumer() = default;

  // The next record for this group: a due redelivery first, else the first
  // record after the watermark that is not pending (sequences without a
  // record count as processed). Waits up to `timeout` for an append to
  // signal; a zero timeout makes one attempt and returns.
  // QueueClosed "journal queue is closed" once the queue is closed.
  Result<std::optional<JournalEntry>> poll(std::chrono::milliseconds timeout);
  // One attempt without waiting. The closed flag is the caller's to test
  // first; a close that overtakes the attempt is reported as QueueClosed.
  Result<std::optional<JournalEntry>> try_poll();
  // The journal's record of `sequence`, under the log mutex.
  Result<std::optional<JournalEntry>> read_record(std::int64_t sequence);
  // NotFound "pending entry for timestamp {}" when `sequence` is not pending.
  Status ack(std::int64_t sequence);
  // Takes back the delivery of `sequence` that the last poll made, when the
  // caller could not hand the record on (ConsumerState::take_back). Nothing
  // once the queue is closed.
  Status take_back(std::int64_t sequence);
  // Registers (or, with nullopt, clears) this handle's wake callback. Works
  // on a closed queue too.
  Status poll_callback(std::optional<WakeCallback> callback);

  const ConsumerGroupConfig& config() const { return config_; }

 private:
  friend class JournalQueue;
  friend class JournalTestPeer;

  JournalQueueConsumer(std::shared_ptr<JournalQueue::Shared> queue,
                       std::shared_ptr<GroupState> state, std::shared_ptr<CallbackSlot> slot,
                       ConsumerGroupConfig config)
      : queue_(std::move(queue)),
        state_(std::move(state)),
        slot_(std::move(slot)),
        config_(config) {}

  Result<std::uint64_t> next_sequence();
  bool closed() const;

  std::shared_ptr<JournalQueue::Shared> queue_;  // log, notify, closed flag
  std::shared_ptr<GroupState> state_;
  std::shared_ptr<CallbackSlot> slot_;
  ConsumerGroupConfig config_;
};

}  // namespace kelvaran
