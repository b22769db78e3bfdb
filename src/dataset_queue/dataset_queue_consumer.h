// One consumer handle of a dataset queue's consumer group. Every handle of a
// group shares the group's progress and closed flag: what one polls,
// acknowledges or closes, all of them see. Inside a group each record goes
// to one handle; a delivery not acknowledged within the group's expiry is
// delivered again, up to its retry limit.
//
// Ownership: the handle owns its callback slot (shared with its group, which
// keeps the slot's callback in force after the handle is gone) and holds
// shared references to the dataset, the queue's inner and wake-up state and
// the group. Move-only.
//
// Locking: the dataset's mutex, then the queue's inner mutex, then the
// group's state mutex (dataset_queue/dataset_queue_inner.h). A poll takes the
// dataset's mutex before the group's, so that choosing a record, reading it
// and recording its delivery is one step for all the handles of a group.
// The dirty-item queue is reached only after the group's mutex is released.
// State changes stay in memory until a flush; the store's flush writes them
// through the one flush request a changed group puts on its dirty-item queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/handle.h"
#include "dataset/queue_reads.h"
#include "dataset_queue/dataset_queue_inner.h"
#include "queue/group_config.h"
#include "queue/notify.h"
#include "queue/state_file.h"
#include "segment/record.h"
#include "util/error.h"

namespace kelvaran {

// A copy of one group's progress, with the name and config of the handle
// that asked.
struct ConsumerGroupInspect {
  std::string group_name;
  std::uint16_t running_expired_seconds = 0;
  std::uint8_t max_retry_count = 0;
  std::int64_t processed_ts = 0;
  std::vector<PendingEntry> pending;
};

class DatasetQueueConsumer {
 public:
  DatasetQueueConsumer(DatasetQueueConsumer&&) noexcept = default;
  DatasetQueueConsumer& operator=(DatasetQueueConsumer&&) noexcept = default;
  DatasetQueueConsumer(const DatasetQueueConsumer&) = delete;
  DatasetQueueConsumer& operator=(const DatasetQueueConsumer&) = delete;

  // One attempt, without waiting: a redelivery that is due first, else the
  // first record after the group's watermark that is not pending. A due
  // redelivery whose record no longer exists (deleted, expired) is given up
  // and the attempt goes on. Nothing when there is nothing to deliver.
  // QueueClosed "queue consumer is closed" when the queue or the group is
  // closed; PendingFull when a new record would exceed the group's 226
  // outstanding deliveries (the record is not delivered).
  Result<std::optional<Record>> try_poll();
  // try_poll, then waiting for a signal of new data until `timeout` has
  // passed, trying again after each signal taken and once more at the end.
  // Returns QueueClosed as soon as a wake-up finds the queue or group closed.
  Result<std::optional<Record>> poll(std::chrono::milliseconds timeout);
  // NotFound "pending entry for timestamp {}" when `timestamp` is not pending.
  Status ack(std::int64_t timestamp);
  // Takes back the delivery of `timestamp` that the last poll made, when the
  // caller could not hand the record on (ConsumerState::take_back), so that
  // the next poll delivers it again. Nothing once the group is closed: the
  // close already made every running entry deliverable.
  Status take_back(std::int64_t timestamp);
  // Writes and flushes the group's state now.
  Status flush();
  // Closes the group for every handle: releases its running entries (they are
  // delivered again when the group is opened next), flushes its state,
  // removes it from the queue and wakes its pollers. A second close, or a
  // close after the queue's, does nothing.
  Status close();
  Result<ConsumerGroupInspect> inspect();
  // Registers the handle's wake callback, or clears it with nullopt. A second
  // registration is InvalidData "queue poll callback is already registered".
  Status poll_callback(std::optional<WakeCallback> callback);
  // Asks for one flush of the group's state when it has changes and no
  // request is outstanding.
  Status schedule_flush();

  const std::string& group_name() const { return name_; }
  // The slot poll_callback fills, shared with the group: for a caller that
  // must tell whether a callback it registered is still in force.
  const std::shared_ptr<CallbackSlot>& callback_slot() const { return slot_; }
  const ConsumerGroupConfig& config() const { return config_; }
  bool closed() const;

 private:
  friend class DatasetQueue;
  friend class DatasetQueueTestPeer;

  DatasetQueueConsumer(std::string name, ConsumerGroupConfig config, DatasetHandle dataset,
                       std::shared_ptr<DatasetQueueState> inner,
                       std::shared_ptr<QueueNotify> notify, std::shared_ptr<GroupShared> group,
                       std::shared_ptr<CallbackSlot> slot)
      : name_(std::move(name)),
        config_(config),
        dataset_(std::move(dataset)),
        inner_(std::move(inner)),
        notify_(std::move(notify)),
        group_(std::move(group)),
        slot_(std::move(slot)) {}

  // QueueClosed "queue consumer is closed" when either flag is set.
  Status check_open() const;
  // The delivery step, with the dataset locked; sets `mark` when the group
  // needs a flush request.
  Result<std::optional<Record>> deliver(DatasetQueueReads& dataset, bool& mark);

  std::string name_;
  ConsumerGroupConfig config_;
  DatasetHandle dataset_;
  std::shared_ptr<DatasetQueueState> inner_;
  std::shared_ptr<QueueNotify> notify_;
  std::shared_ptr<GroupShared> group_;
  std::shared_ptr<CallbackSlot> slot_;
  // Where this handle's last search for a new record ended in the dataset's
  // index, to resume the next one from; read and written only while the
  // group's state mutex is held.
  std::optional<IndexHit> last_found_;
};

}  // namespace kelvaran
