// The background work of a writable store: flush (the announced dirty files,
// then the journal), idle close, cache eviction and retention, each run when
// its Schedule says it is due. With a thread, the thread sleeps on its stop
// channel until the next task is due; in manual mode the application ticks.
// Manual ticks are accepted while the thread runs: the schedule's running
// flags keep each task to one tick at a time.
//
// Ownership: BgTasks and its thread share one State (services, settings,
// schedule). The store owns BgTasks and shuts it down (stop message, join)
// before it releases anything else.
//
// Locking: the schedule mutex is held only while claiming, clearing flags
// and computing a delay, never while another lock is taken. The tasks take
// the open-dataset registry's read lock only to copy handles and release it
// before any dataset is locked; the dirty queue, the journal and the cache
// are each locked on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "bg/channel.h"
#include "bg/open_datasets.h"
#include "bg/schedule.h"
#include "cache.h"
#include "dataset/dirty_queue.h"
#include "util/error.h"
#include "util/lock.h"

namespace kelvaran {

inline constexpr std::string_view kBgLogTarget = "kelvaran::bg";

// The shared services the tasks work on.
struct BgServices {
  std::shared_ptr<OpenDatasets> open_datasets;
  std::shared_ptr<DirtyQueue> dirty_queue;
  std::shared_ptr<BlockCache> cache;
  // Writes the store journal to disk at the end of every flush task; empty
  // when the store keeps no journal to flush.
  std::function<Status()> flush_journal;
};

// The store configuration's intervals, already saturated to std::chrono.
struct BgSettings {
  std::chrono::nanoseconds flush_interval{0};
  std::chrono::nanoseconds idle_timeout{0};
  std::chrono::nanoseconds cache_idle_timeout{0};
  std::uint8_t retention_check_hour = 0;
};

struct TickResult {
  std::uint64_t tasks_run = 0;  // 0 to 4
  std::chrono::nanoseconds next_delay{0};
};

class BgTasks {
 public:
  // Starts the thread (default stack size); a failure to start it is an
  // internal fault "failed to spawn thread".
  static std::unique_ptr<BgTasks> spawn(BgServices services, BgSettings settings);
  // The same tasks without a thread: run only by tick().
  static std::unique_ptr<BgTasks> new_manual(BgServices services, BgSettings settings);

  BgTasks(const BgTasks&) = delete;
  BgTasks& operator=(const BgTasks&) = delete;
  // Shuts down (see shutdown()).
  ~BgTasks();

  // Claims the due tasks, runs them on the calling thread in the order
  // flush, idle, cache, retention, and returns how many ran and the delay
  // computed at the claim. Task failures are logged, never returned.
  TickResult tick();
  // The time until the earliest due task, never negative.
  std::chrono::nanoseconds next_delay();
  // Sends the stop message and joins the thread; a fault that ended the
  // thread is discarded. Idempotent; nothing to do in manual mode.
  void shutdown();

  bool has_thread() const { return thread_.joinable(); }
  const std::shared_ptr<DirtyQueue>& dirty_queue() const;

  struct State;

 private:
  explicit BgTasks(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::shared_ptr<StopChannel> channel_;  // present while a thread runs
  std::thread thread_;
};

}  // namespace kelvaran
