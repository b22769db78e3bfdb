// The handle's locking, its getters and the queue attachment.
#include <utility>

#include "dataset/dataset.h"

namespace kelvaran {

std::unexpected<Error> Dataset::closed_error() const {
  return fail_invalid("dataset {}/{} is closed", key_.name(), key_.dataset_type());
}

Result<DatasetHandle::Guard> DatasetHandle::lock() const {
  KV_ASSIGN(OwnedMutex<Dataset>::Guard held, shared_->mutex.lock());
  return Guard(std::move(held));
}

// ---- Getters: a fallback instead of an error ----

Path DatasetHandle::queue_dir() const { return shared_->base_dir / kQueueDirName; }

Path DatasetHandle::base_dir() const {
  if (shared_->mutex.poisoned()) return {};
  return shared_->base_dir;
}

Path DatasetHandle::shown_dir() const {
  if (shared_->mutex.poisoned()) return {};
  return shared_->shown_dir;
}

std::optional<std::int64_t> DatasetHandle::latest_timestamp() const {
  auto g = shared_->mutex.lock_unless_poisoned();
  if (!g) return std::nullopt;
  return (*g)->latest_written();
}

std::uint64_t DatasetHandle::identifier() const {
  auto g = shared_->mutex.lock_unless_poisoned();
  return g ? (*g)->identifier() : 0;
}

bool DatasetHandle::enable_journal() const {
  auto g = shared_->mutex.lock_unless_poisoned();
  return g ? (*g)->meta().enable_journal != 0 : false;
}

std::uint64_t DatasetHandle::retention_window() const {
  auto g = shared_->mutex.lock_unless_poisoned();
  return g ? (*g)->retention_window() : 0;
}

MonoTime DatasetHandle::last_access() const {
  auto g = shared_->mutex.lock_unless_poisoned();
  return g ? (*g)->last_access() : mono_now();
}

// ---- Queue attachment ----

Status DatasetHandle::attach_queue(std::shared_ptr<DatasetQueueInner> inner,
                                   std::shared_ptr<QueueNotify> notify) {
  KV_ASSIGN(Guard g, lock());
  if (g->read_only_) return fail_invalid("read-only dataset cannot open queue");
  KV_TRY(g->check_open());
  if (g->queue_inner_) {
    return fail(ErrorKind::QueueAlreadyOpen, "queue already open for dataset {}", g->key_.name());
  }
  KV_TRY(create_dir_all(shared_->base_dir / kQueueDirName));
  g->queue_inner_ = std::move(inner);
  g->queue_notify_ = std::move(notify);
  return {};
}

Status Dataset::close_queue() {
  std::shared_ptr<DatasetQueueInner> inner = std::move(queue_inner_);
  queue_inner_.reset();
  if (!inner) {
    queue_notify_.reset();
    return {};
  }
  // On failure the notify stays attached: later records still signal the
  // pollers, who find the queue closed.
  KV_TRY(inner->close_all_groups());
  // Waiting pollers wake now and find their queue closed, rather than at
  // their deadline, also when the dataset itself is closing. A poisoned
  // flag only delays them until then.
  if (std::shared_ptr<QueueNotify> notify = std::move(queue_notify_)) (void)notify->notify_all();
  return {};
}

Status DatasetHandle::close_queue() {
  KV_ASSIGN(Guard g, lock());
  return g->close_queue();
}

Status DatasetHandle::close_queue_of(const DatasetQueueInner& inner) {
  KV_ASSIGN(Guard g, lock());
  if (g->queue_inner_.get() != &inner) return {};
  return g->close_queue();
}

void Dataset::mark_queue_group_dirty(const std::string& group) {
  if (dirty_queue_) dirty_queue_->push(key_, DirtyConsumerGroup{group});
}

Status DatasetHandle::mark_queue_group_dirty(const std::string& group) {
  KV_ASSIGN(Guard g, lock());
  g->mark_queue_group_dirty(group);
  return {};
}

}  // namespace kelvaran
