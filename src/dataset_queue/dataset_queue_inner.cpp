#include "dataset_queue/dataset_queue_inner.h"

#include <utility>

namespace kelvaran {

namespace {

// Keeps the first error of a walk whose steps all run.
void keep_first(Status& first, Status next) {
  if (first && !next) first = std::move(next);
}

}  // namespace

Status DatasetQueueState::check_open() const {
  if (closed()) return fail(ErrorKind::QueueClosed, "queue is closed");
  return {};
}

Status close_group(ConsumerGroup& group) {
  group.shared->closed.store(true, std::memory_order_release);
  KV_TRY(clear_callback_slots(group.slots));
  KV_ASSIGN(auto state, group.shared->state.lock());
  state->release_running();
  return state->flush();
}

Status DatasetQueueState::flush_group(std::string_view group) {
  std::shared_ptr<GroupShared> shared;
  {
    KV_ASSIGN(auto tables, lock_tables());
    const auto it = tables->groups.find(group);
    // Closed or dropped since the request; its close wrote the state.
    if (it == tables->groups.end()) return {};
    shared = it->second.shared;
  }
  KV_ASSIGN(auto state, shared->state.lock());
  Status flushed = state->flush();
  // The request this flush served is used up; without this the group would
  // never ask again and its later changes would reach the file only at
  // close.
  if (!flushed) state->set_flush_scheduled(false);
  return flushed;
}

Status DatasetQueueState::flush_all() {
  KV_ASSIGN(auto tables, lock_tables());
  Status first;
  for (auto& [name, group] : tables->groups) {
    auto state = group.shared->state.lock();
    if (!state) continue;  // a group that failed by an internal fault
    // Its file already holds what it would write.
    if ((*state)->is_clean()) continue;
    Status flushed = (*state)->flush();
    if (!flushed) (*state)->set_flush_scheduled(false);
    keep_first(first, std::move(flushed));
  }
  return first;
}

Status DatasetQueueState::close_all_groups() {
  KV_ASSIGN(auto tables, lock_tables());
  closed_.store(true, std::memory_order_release);
  Status first;
  for (auto& [name, group] : tables->groups) keep_first(first, close_group(group));
  tables->groups.clear();
  tables->configs.clear();
  return first;
}

std::uint32_t DatasetQueueState::consumer_group_count() {
  auto tables = lock_tables();
  if (!tables) return 0;
  return static_cast<std::uint32_t>((*tables)->groups.size());
}

}  // namespace kelvaran
