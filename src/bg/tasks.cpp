/*
 * Runs the store's background tasks. State holds the services, the settings and the locked
 * Schedule, and is shared by the BgTasks handle and the spawned thread. Each tick claims the due
 * tasks under the schedule lock, runs them after the lock is released, and then clears their
 * running flags. Between ticks the thread sleeps on the stop channel for the schedule's next
 * delay. A manual BgTasks has no thread and no channel, and its owner calls tick itself.
 */
#include "bg/tasks.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "util/checked.h"
#include "util/clock.h"
#include "util/fault.h"
#include "util/log.h"

namespace kelvaran {

struct BgTasks::State {
  State(BgServices s, BgSettings t)
      : services(std::move(s)),
        settings(t),
        schedule("background schedule", std::in_place, t.flush_interval, t.retention_check_hour,
                 services.cache != nullptr && services.cache->enabled(), clock().monotonic(),
                 clock().wall()) {}

  TickResult tick();
  std::chrono::nanoseconds next_delay() {
    auto s = schedule.lock_or_fault();
    return s->next_delay(clock().monotonic());
  }
  void run_flush();
  void run_idle();
  void run_cache();
  void run_retention();
  void thread_loop(StopChannel& channel);

  const BgServices services;
  const BgSettings settings;
  Mutex<Schedule> schedule;
};

namespace {

// How long a dataset has gone unused, 0 when its last access lies ahead.
std::chrono::nanoseconds idle_for(MonoTime now, MonoTime last_access) {
  const auto d =
      saturating_sub(now.time_since_epoch().count(), last_access.time_since_epoch().count());
  // The difference saturates and is clamped at zero, so a last access later than now reads as not
  // idle, and far-apart instants cannot overflow.
  return std::chrono::nanoseconds(d < 0 ? 0 : d);
}

}  // namespace

TickResult BgTasks::State::tick() {
  ClaimedTasks claimed;
  TickResult result;
  {
    auto s = schedule.lock_or_fault();
    // One reading of now serves both claim and next_delay, so the returned delay already treats
    // the tasks just claimed as running.
    const MonoTime now = clock().monotonic();
    claimed = s->claim(now, clock().wall());
    result.next_delay = s->next_delay(now);
  }
  // Whatever a task does (a fault included), its flag is cleared again, so
  // that a later tick can claim it.
  struct Finisher {
    State& state;
    const ClaimedTasks& claimed;
    ~Finisher() {
      // When nothing was claimed, the lock is not taken again. Poison is ignored so that the flags
      // are still cleared after the schedule lock has been poisoned.
      if (!claimed.any()) return;
      auto s = state.schedule.lock_ignoring_poison();
      s->finish(claimed);
    }
  } finisher{*this, claimed};
  if (claimed.flush) run_flush();
  if (claimed.idle) run_idle();
  if (claimed.cache) run_cache();
  if (claimed.retention) run_retention();
  result.tasks_run = claimed.count();
  return result;
}

void BgTasks::State::run_flush() {
  std::vector<DirtyBatch> batches = group_by_dataset(services.dirty_queue->take_all());
  for (const DirtyBatch& batch : batches) {
    // Journal items are not flushed through a dataset handle; the journal is flushed by its own
    // hook below.
    if (batch.key.is_journal()) continue;
    std::optional<DatasetHandle> handle = services.open_datasets->find(batch.key);
    // Items of a dataset that is no longer open are stale: it flushed its
    // files when it closed.
    if (!handle) continue;
    // A failure is logged and the remaining batches still flush; the items taken for this batch
    // are not queued again.
    if (Status st = handle->flush_items(batch.items); !st) {
      log::error(kBgLogTarget, "[bg flush] failed for {}: {}", batch.key, st.error().to_string());
    }
  }
  if (services.flush_journal) {
    if (Status st = services.flush_journal(); !st) {
      log::error(kBgLogTarget, "[bg flush] failed for journal: {}", st.error().to_string());
    }
  }
}

void BgTasks::State::run_idle() {
  const auto timeout = settings.idle_timeout;
  auto is_idle = [&](const DatasetHandle& h) {
    return idle_for(clock().monotonic(), h.last_access()) >= timeout;
  };
  std::vector<DataSetKey> candidates;
  // Candidates come from a copy of the registry, so close_idle later runs with no registry lock
  // held.
  for (const auto& [key, handle] : services.open_datasets->snapshot()) {
    if (is_idle(handle)) candidates.push_back(key);
  }
  for (const DataSetKey& key : candidates) {
    std::optional<DatasetHandle> handle = services.open_datasets->find(key);
    // Looked up again by key, because the dataset may have been closed, replaced or used again
    // since the snapshot.
    if (!handle || !is_idle(*handle)) continue;
    if (Status st = handle->close_idle(); st) {
      log::info(kBgLogTarget, "[bg idle] closed dataset {}", key);
    } else {
      log::error(kBgLogTarget, "[bg idle] close failed for {}: {}", key, st.error().to_string());
    }
  }
}

void BgTasks::State::run_cache() {
  if (!services.cache || !services.cache->enabled()) return;
  const std::uint64_t removed = services.cache->evict_idle(settings.cache_idle_timeout);
  if (removed > 0) log::info(kBgLogTarget, "[bg cache] evicted {} idle entries", removed);
}

void BgTasks::State::run_retention() {
  std::vector<DataSetKey> candidates;
  for (const auto& [key, handle] : services.open_datasets->snapshot()) {
    if (handle.retention_window() != 0) candidates.push_back(key);
  }
  std::uint64_t total = 0;
  for (const DataSetKey& key : candidates) {
    std::optional<DatasetHandle> handle = services.open_datasets->find(key);
    if (!handle) continue;
    Result<std::uint64_t> removed = handle->reclaim_expired();
    if (!removed) {
      log::error(kBgLogTarget, "[bg retention] {}: reclaim failed: {}", key,
                 removed.error().to_string());
    } else if (*removed > 0) {
      log::info(kBgLogTarget, "[bg retention] {}: reclaimed {} segments", key, *removed);
      total = saturating_add(total, *removed);
    }
  }
  if (total > 0) log::info(kBgLogTarget, "[bg retention] reclaimed {} segment files total", total);
}

void BgTasks::State::thread_loop(StopChannel& channel) {
  for (;;) {
    const auto delay = next_delay();
    // With a zero delay the channel is still asked, without waiting: a
    // store whose flush is always due must still be able to stop.
    const bool stop = delay > std::chrono::nanoseconds::zero() ? channel.receive_for(delay)
                                                               : channel.try_receive();
    if (stop) break;
    const TickResult r = tick();
    // A tick that runs nothing yet still has a task due at once yields instead of spinning. An
    // example is a zero-interval flush still claimed by a tick that the owner called.
    if (r.tasks_run == 0 && r.next_delay == std::chrono::nanoseconds::zero()) {
      std::this_thread::yield();
    }
  }
  log::info(kBgLogTarget, "[bg] received shutdown signal");
}

BgTasks::BgTasks(std::shared_ptr<State> state) : state_(std::move(state)) {}

// No thread is started; the owner drives tick() and next_delay() itself.
std::unique_ptr<BgTasks> BgTasks::new_manual(BgServices services, BgSettings settings) {
  return std::unique_ptr<BgTasks>(
      new BgTasks(std::make_shared<State>(std::move(services), settings)));
}

std::unique_ptr<BgTasks> BgTasks::spawn(BgServices services, BgSettings settings) {
  std::unique_ptr<BgTasks> tasks = new_manual(std::move(services), settings);
  auto channel = std::make_shared<StopChannel>();
  try {
    // The thread holds its own references to the state and the channel.
    tasks->thread_ = std::thread([state = tasks->state_, channel]() {
      try {
        state->thread_loop(*channel);
      } catch (const std::exception& e) {
        // An internal fault ends the thread; shutdown() discards it.
        log::error(kBgLogTarget, "[bg] thread ended by an internal fault: {}", e.what());
      }
    });
  } catch (const std::system_error&) {
    internal_fault("failed to spawn thread");
  }
  // channel_ is set only once the thread exists, so until then shutdown has nothing to send.
  tasks->channel_ = std::move(channel);
  return tasks;
}

BgTasks::~BgTasks() { shutdown(); }

TickResult BgTasks::tick() { return state_->tick(); }

std::chrono::nanoseconds BgTasks::next_delay() { return state_->next_delay(); }

void BgTasks::shutdown() {
  // Moving channel_ out means a second shutdown, such as the destructor after an explicit call,
  // sends nothing more. The message is counted, so the thread sees it even when it arrives
  // mid-tick.
  if (std::shared_ptr<StopChannel> channel = std::move(channel_)) channel->send();
  // join waits for any running tick to end, because the thread reads the channel only between
  // ticks.
  if (thread_.joinable()) thread_.join();
}

const std::shared_ptr<DirtyQueue>& BgTasks::dirty_queue() const {
  return state_->services.dirty_queue;
}

}  // namespace kelvaran
