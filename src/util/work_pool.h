// A small pool of helper threads that splits one piece of work (a block's
// compression) across cores while the calling thread waits for it.
//
// The calling thread always takes part: it claims parts of a run like any
// helper, so a run finishes even when no helper gets the processor (a loaded
// or a one-core machine), and a run never takes longer than the caller doing
// every part alone by more than the hand-over.
//
// Ownership and lifetime: the process has one pool (WorkPool::process()),
// created on first use and never freed, so that a thread still inside a run
// at process exit never meets a destroyed lock. Its helpers start on the
// first run that has parts for them (so a process that only reads never
// starts one) and are joined at process exit; a run after that is done by
// its caller alone. A child made by fork() gets a pool of its own on first
// use: the parent's helpers do not exist in it and the parent's lock may have
// been held by one of them, so the child never touches the parent's pool.
//
// Locking: one mutex ("work pool") guards the queue of runs and each queued
// run's counters; it is never held while a part runs or while another lock
// is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "util/lock.h"

namespace kelvaran {

inline constexpr std::string_view kWorkPoolLockName = "work pool";
// Helpers beyond this add frames without adding speed for 256 KiB blocks.
inline constexpr std::size_t kWorkPoolMaxHelpers = 3;

class WorkPool {
 public:
  // The process's pool (see above). Never fails: without helpers the caller
  // runs every part.
  static WorkPool& process();

  // A pool of at most `helpers` threads, started on the first run that can
  // use them. Destroying it stops them (stop()).
  explicit WorkPool(std::size_t helpers);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool();

  // How many threads a run may use besides its caller.
  std::size_t helpers() const { return max_helpers_; }

  // Runs part(i) for every i in [0, parts), on the calling thread and on
  // helpers, and returns once all have finished. An exception thrown by a
  // part is rethrown here (the first one) after all parts have finished.
  void run(std::size_t parts, const std::function<void(std::size_t)>& part);

  // Lets the helpers finish the part each is running and joins them; later
  // runs are done by their callers alone. Idempotent.
  void stop();

  // Threads started so far (for tests).
  std::size_t started_helpers();

 private:
  struct Run {
    const std::function<void(std::size_t)>* part = nullptr;
    std::size_t parts = 0;
    std::size_t next = 0;      // the next part to claim
    std::size_t finished = 0;  // parts done
    std::exception_ptr failure;
  };
  struct State {
    std::deque<Run*> queue;  // runs with parts left to claim
    std::vector<std::thread> threads;
    bool stopping = false;
    bool start_failed = false;  // the system refused a thread: no more tries
  };

  // Claims and runs parts of `run` until none is left; `held` is the pool's
  // lock, held on entry and on return.
  void work_on(Run& run, Mutex<State>::Guard& held);
  void start_helpers(Mutex<State>::Guard& held);
  void helper_loop();

  const std::size_t max_helpers_;
  Mutex<State> state_;
  // Wakes helpers when a run is queued or the pool stops.
  std::condition_variable work_cv_;
  // Wakes callers when a part of their run finishes.
  std::condition_variable done_cv_;
};

}  // namespace kelvaran
