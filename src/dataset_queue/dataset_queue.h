// A dataset's work queue: producers push byte strings, each written as a
// record at the dataset's next timestamp, and durable consumer groups each
// receive every record written after the group was created, in timestamp
// order, independently of each other. A group's progress lives in memory
// (shared by all its handles) and in its state file, named by the group, in
// the dataset's `queue` directory.
//
// A dataset has at most one open queue: DatasetHandle::open_queue builds it
// and attaches its inner state and wake-up state to the dataset, which
// signals new records, flushes the groups with its own flushes and closes
// them with itself. A queue is closed for good by close() or by the
// dataset's close, for every copy of the object; opening the queue again
// builds a new one that loads the groups' state files as they are opened.
//
// Ownership: copies share the dataset handle, the inner state
// (dataset_queue/dataset_queue_inner.h, with its lock order) and the wake-up state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/handle.h"
#include "dataset_queue/dataset_queue_consumer.h"
#include "dataset_queue/dataset_queue_inner.h"
#include "queue/group_config.h"
#include "queue/notify.h"
#include "util/bytes.h"
#include "util/error.h"

namespace kelvaran {

class DatasetQueue {
 public:
  // Opens a handle on the group `name`, creating the group (and its state
  // file, starting after the dataset's latest timestamp) when it is not open
  // in this queue. An open group is joined only with the config it was
  // opened with: InvalidData "consumer group {} is already open with a
  // different config". A group closed but still held is QueueClosed
  // "consumer group {} is closed". Bad names are InvalidData before any path
  // is built from them.
  Result<DatasetQueueConsumer> open_consumer(std::string_view name,
                                             const ConsumerGroupConfig& config);
  // Writes `data` at the latest timestamp + 1 (1 on an empty dataset) and
  // returns that timestamp. Waiting pollers are woken and the wake callbacks
  // run on this thread, after the dataset is unlocked, before this returns.
  Result<std::int64_t> push(ByteSpan data);
  // Closes the queue and all its groups, then wakes every waiting poller,
  // which returns QueueClosed. A queue that is no longer the one attached to
  // the dataset only signals.
  Status close();
  // Closes the group if open and deletes its state file: a later open of the
  // name starts a fresh group. ConsumerGroupNotFound (the name) when the
  // group is neither open nor on disk.
  Status drop_consumer(std::string_view name);
  // The names of the groups that have a state file, sorted by bytes. Entries
  // of the queue directory that cannot be group names are left out. Works on
  // a closed queue too.
  Result<std::vector<std::string>> get_consumer_group_names() const;

  bool closed() const { return inner_->closed(); }
  const DatasetHandle& dataset() const { return dataset_; }
  const std::shared_ptr<QueueNotify>& notify() const { return notify_; }

 private:
  friend class DatasetHandle;

  DatasetQueue(DatasetHandle dataset, std::shared_ptr<DatasetQueueState> inner,
               std::shared_ptr<QueueNotify> notify, bool writable)
      : dataset_(std::move(dataset)),
        inner_(std::move(inner)),
        notify_(std::move(notify)),
        writable_(writable) {}

  DatasetHandle dataset_;
  std::shared_ptr<DatasetQueueState> inner_;
  std::shared_ptr<QueueNotify> notify_;
  bool writable_ = false;
};

}  // namespace kelvaran
