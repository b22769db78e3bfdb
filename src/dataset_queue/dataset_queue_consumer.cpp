#include "dataset_queue/dataset_queue_consumer.h"

#include <utility>

namespace kelvaran {

namespace {

// The existing records after the watermark, asked of a locked dataset one
// at a time: each question resumes where the previous answer was found, so
// stepping over the pending entries at the front costs one index step each,
// and nothing past the first answer that is not pending is read.
//
// `last` carries the last answer from one attempt to the next: the next
// attempt's watermark is usually that answer, so the search resumes beside
// it instead of searching the index.
class ExistingAfter {
 public:
  ExistingAfter(DatasetQueueReads& dataset, std::optional<std::int64_t> threshold,
                std::optional<IndexHit>& last)
      : dataset_(dataset), threshold_(threshold), last_(last) {}

  // The smallest timestamp above `after` whose entry holds a record (not a
  // deleted or filler entry) at or above the retention threshold.
  Result<std::optional<std::int64_t>> next(std::int64_t after) {
    std::optional<IndexPosition> resume;
    if (last_ && last_->entry.timestamp == after) resume = last_->at;
    KV_ASSIGN(const std::optional<IndexHit> hit,
              dataset_.next_existing_after(after, threshold_, resume));
    if (!hit) return std::nullopt;
    last_ = hit;
    return hit->entry.timestamp;
  }

  // The record of the last answer of next(), which must be `timestamp`.
  Result<Record> read(std::int64_t timestamp) {
    if (!last_ || last_->entry.timestamp != timestamp) {
      internal_fault("queue candidate is not the last index entry found");
    }
    return dataset_.read_entry(last_->entry);
  }

 private:
  DatasetQueueReads& dataset_;
  const std::optional<std::int64_t> threshold_;
  std::optional<IndexHit>& last_;
};

Error consumer_closed() { return Error::make(ErrorKind::QueueClosed, "queue consumer is closed"); }

}  // namespace

bool DatasetQueueConsumer::closed() const {
  return !inner_ || inner_->closed() || group_->closed.load(std::memory_order_acquire);
}

Status DatasetQueueConsumer::check_open() const {
  if (closed()) return fail(consumer_closed());
  return {};
}

Result<std::optional<Record>> DatasetQueueConsumer::deliver(DatasetQueueReads& dataset,
                                                            bool& mark) {
  KV_ASSIGN(auto state, group_->state.lock());
  // A close sets its flag before it takes this lock to write the state for
  // the last time: a poll that got here after it would record a delivery
  // that no file will hold, so the reopened group hands the record out again.
  if (closed()) return fail(consumer_closed());
  // The selection only looks at the clock for outstanding deliveries; with
  // none, as after every acknowledged one, the clock need not be read.
  const std::int64_t now = state->pending_entries().empty() ? 0 : queue_now_seconds();
  auto attempt = [&]() -> Result<std::optional<Record>> {
    // Redeliveries first. One whose record has gone can never be delivered:
    // give it up and look again, rather than spending its retries on nothing
    // (or stalling the group for good with no retry limit).
    for (;;) {
      const ConsumerState::Selection selection = state->select_deliverable(config_, now);
      if (!selection.picked) break;
      KV_ASSIGN(std::optional<Record> record, dataset.read(*selection.picked));
      if (record) return record;
      state->give_up(*selection.picked);
    }
    KV_ASSIGN(const std::optional<std::int64_t> threshold, dataset.retention_threshold_now());
    ExistingAfter existing(dataset, threshold, last_found_);
    KV_ASSIGN(const std::optional<std::int64_t> candidate,
              state->find_new([&](std::int64_t after) { return existing.next(after); }));
    if (!candidate) return std::nullopt;
    KV_ASSIGN(Record record, existing.read(*candidate));
    KV_TRY(state->push_pending(*candidate, queue_now_seconds()));
    return record;
  };
  Result<std::optional<Record>> out = attempt();
  // Whatever the attempt changed, also on its way to an error.
  mark = state->schedule_flush();
  return out;
}

Result<std::optional<Record>> DatasetQueueConsumer::try_poll() {
  KV_TRY(check_open());
  bool reached = false;
  Result<std::optional<Record>> out =
      dataset_.with_queue_reads([&](DatasetQueueReads& dataset) -> Result<std::optional<Record>> {
        reached = true;
        bool mark = false;
        Result<std::optional<Record>> delivered = deliver(dataset, mark);
        // After the group's mutex, still under the dataset's.
        if (mark) dataset.mark_queue_group_dirty(name_);
        return delivered;
      });
  // A dataset closes its queue before it counts as closed: a poll that
  // waited for that close reports what it closed, as a poll a moment later
  // would.
  if (!reached && closed()) return fail(consumer_closed());
  return out;
}

Result<std::optional<Record>> DatasetQueueConsumer::poll(std::chrono::milliseconds timeout) {
  KV_TRY(check_open());
  KV_ASSIGN(std::optional<Record> first, try_poll());
  if (first) return first;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    KV_TRY(check_open());
    bool signalled = notify_->take_signal();
    if (!signalled) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      signalled = notify_->wait_until(deadline, [this] { return closed(); });
      KV_TRY(check_open());
      // Timed out: one last look.
      if (!signalled) return try_poll();
    }
    KV_ASSIGN(std::optional<Record> record, try_poll());
    if (record) return record;
  }
}

Status DatasetQueueConsumer::ack(std::int64_t timestamp) {
  KV_TRY(check_open());
  bool mark = false;
  {
    KV_ASSIGN(auto state, group_->state.lock());
    // As for a poll (deliver): an acknowledgement that got the lock after
    // the close's last write would change a state no file will hold, and
    // the reopened group would hand the record out again.
    KV_TRY(check_open());
    KV_TRY(state->ack(timestamp));
    mark = state->schedule_flush();
  }
  if (mark) return dataset_.mark_queue_group_dirty(name_);
  return {};
}

Status DatasetQueueConsumer::take_back(std::int64_t timestamp) {
  bool mark = false;
  {
    KV_ASSIGN(auto state, group_->state.lock());
    if (closed()) return {};
    state->take_back(timestamp);
    mark = state->schedule_flush();
  }
  if (mark) return dataset_.mark_queue_group_dirty(name_);
  return {};
}

Status DatasetQueueConsumer::schedule_flush() {
  bool mark = false;
  {
    KV_ASSIGN(auto state, group_->state.lock());
    mark = state->schedule_flush();
  }
  if (mark) return dataset_.mark_queue_group_dirty(name_);
  return {};
}

Status DatasetQueueConsumer::flush() {
  KV_TRY(check_open());
  KV_ASSIGN(auto state, group_->state.lock());
  return state->flush();
}

Status DatasetQueueConsumer::close() {
  if (group_->closed.exchange(true, std::memory_order_acq_rel)) return {};
  {
    KV_ASSIGN(auto state, group_->state.lock());
    state->release_running();
    KV_TRY(state->flush());
  }
  {
    KV_ASSIGN(auto tables, inner_->lock_tables());
    const auto it = tables->groups.find(name_);
    // Only this group: a newer group of the same name stays.
    if (it != tables->groups.end() && it->second.shared == group_) {
      ConsumerGroup group = std::move(it->second);
      tables->groups.erase(it);
      tables->configs.erase(name_);
      KV_TRY(clear_callback_slots(group.slots));
    }
  }
  return notify_->notify_all();
}

Result<ConsumerGroupInspect> DatasetQueueConsumer::inspect() {
  KV_TRY(check_open());
  ConsumerGroupInspect out;
  {
    KV_ASSIGN(auto state, group_->state.lock());
    out.processed_ts = state->processed_ts();
    const auto entries = state->pending_entries();
    out.pending.assign(entries.begin(), entries.end());
  }
  out.group_name = name_;
  out.running_expired_seconds = config_.running_expired_seconds;
  out.max_retry_count = config_.max_retry_count;
  return out;
}

Status DatasetQueueConsumer::poll_callback(std::optional<WakeCallback> callback) {
  KV_TRY(check_open());
  return slot_->set(std::move(callback));
}

}  // namespace kelvaran
