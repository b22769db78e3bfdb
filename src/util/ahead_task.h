// Work queued on the process's helper pool ahead of the moment its owner
// needs the result: a walk's next block decoded while it serves the current
// one, the leading stretches of an open block compressed while the block
// still takes records, a file's next pages made ahead of its writer, or the
// pages it is done with handed to the disk.
//
// The owner holds the task; the helper holds it only weakly, so an owner
// that moves on lets a task that has not begun go undone. take() waits for
// a helper that is running the task, and runs a task no helper has begun on
// the calling thread, since waiting for a helper would cost more than the
// work; take_if_begun() calls such a task off instead. The work's inputs
// are the task's own (captured by value), a buffer it holds a share of, or
// memory its owner keeps in place until it has taken the task; of any of
// them it uses only a part its owner leaves alone until then: a helper
// never touches what its owner may change or free under it.
//
// Fork: a helper of a parent process never finishes in its child, and may
// have held the task's mutex at the fork, so in a child take() returns
// nothing at once and the owner does the work itself.
//
// Waiting: take() looks at a task a helper runs for up to kAheadTakeSpin
// before it sleeps on it (util/spin.h): the owner mostly asks for a result
// as the helper ends it.
//
// Locking: one mutex per task guards its phase and result; it is never held
// while the work runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "util/spin.h"
#include "util/thread_pool.h"

namespace kelvaran {

inline constexpr std::chrono::microseconds kAheadTakeSpin{300};

template <class T>
class AheadTask {
 public:
  // Queues `work` on the process's pool; null when it could not be queued
  // (no helpers, no memory, a stopped pool): the caller then does the work
  // itself. `work` must not throw.
  static std::shared_ptr<AheadTask> start(std::function<T()> work) {
    std::shared_ptr<AheadTask> task;
    try {
      task = std::make_shared<AheadTask>(std::move(work));
      const std::weak_ptr<AheadTask> weak = task;
      if (!ThreadPool::process().submit([weak] {
            if (const std::shared_ptr<AheadTask> held = weak.lock()) held->claim_and_run();
          })) {
        return nullptr;
      }
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return task;
  }

  explicit AheadTask(std::function<T()> work)
      : generation_(fork_generation()), work_(std::move(work)) {}
  AheadTask(const AheadTask&) = delete;
  AheadTask& operator=(const AheadTask&) = delete;

  // The work's result, waiting while a helper runs it and running it here
  // when none has begun; nothing on a second call and in a child forked
  // since the start.
  std::optional<T> take() {
    if (fork_generation() != generation_) return std::nullopt;
    run_if_queued();
    return wait_for_result();
  }

  // Runs the work here when no helper has begun it, so that a later take()
  // finds it done; nothing otherwise.
  void run_if_queued() {
    if (fork_generation() == generation_ && claim()) run_claimed();
  }

  // As take(), but a task no helper has begun is called off instead of run
  // here: for an owner about to change what the work would touch, that
  // needs the work either done or never to begin.
  std::optional<T> take_if_begun() {
    if (fork_generation() != generation_) return std::nullopt;
    {
      const std::lock_guard<std::mutex> held(mutex_);
      if (phase_ == Phase::Queued) {
        phase_ = Phase::Taken;
        return std::nullopt;
      }
    }
    return wait_for_result();
  }

  // Whether the work has ended, or was taken: a look that never waits.
  bool finished() const {
    const Phase now = phase_.load(std::memory_order_acquire);
    return now == Phase::Done || now == Phase::Taken;
  }

 private:
  enum class Phase : std::uint8_t { Queued, Running, Done, Taken };

  // The helper's entry: nothing when take() came first.
  void claim_and_run() {
    if (claim()) run_claimed();
  }

  // Sets Running when the task is still queued; whether it did.
  bool claim() {
    const std::lock_guard<std::mutex> held(mutex_);
    if (phase_ != Phase::Queued) return false;
    phase_ = Phase::Running;
    return true;
  }

  // Once the task is no longer queued: its result when it ends, nothing
  // when it was taken already.
  std::optional<T> wait_for_result() {
    spin_until_ready(kAheadTakeSpin,
                     [this] { return phase_.load(std::memory_order_acquire) != Phase::Running; });
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return phase_ == Phase::Done || phase_ == Phase::Taken; });
    if (phase_ == Phase::Taken) return std::nullopt;
    phase_ = Phase::Taken;
    return std::move(result_);
  }

  // Whoever set Running owns `work_` until it sets Done.
  void run_claimed() {
    std::optional<T> result;
    result.emplace(work_());
    work_ = nullptr;
    {
      const std::lock_guard<std::mutex> held(mutex_);
      result_ = std::move(result);
      phase_ = Phase::Done;
    }
    done_.notify_all();
  }

  const std::uint64_t generation_;
  std::mutex mutex_;
  std::condition_variable done_;
  // Written under mutex_; atomic so that a waiter can look at it without
  // the mutex before it sleeps.
  std::atomic<Phase> phase_{Phase::Queued};
  std::function<T()> work_;  // see run_claimed
  std::optional<T> result_;  // guarded by mutex_
};

}  // namespace kelvaran
