// The engine's one pool of helper threads, for work taken off a caller's
// thread in two shapes:
// - submit(task): a task the caller does not wait for (a walk's next block
//   decoded while it serves the current one); when it cannot be queued the
//   caller does the work itself.
// - run(parts, part): one piece of work split into parts (a seal's
//   compression as several frames) that the caller waits for. The caller
//   claims parts like any helper, so a run finishes even when no helper gets
//   the processor (a loaded or a one-core machine), and takes no longer than
//   the caller doing every part alone by more than the hand-over.
//
// Ownership and lifetime: the process has one pool (ThreadPool::process()),
// created on first use and never freed. Its threads start lazily, when a
// queued task finds no idle thread, up to helpers(); a thread idle for
// kHelperIdleExit exits, so a process that only writes rarely or has stopped
// reading holds none for long. Threads are not joined at process exit: exit
// never waits for a helper (no hang at interpreter exit behind a task), and
// a helper still running then meets only the pool, which is never freed,
// never a destroyed lock. A pool made by a test is stopped by its destructor.
//
// Fork: a child made by fork() gets a pool of its own on first use. The
// parent's threads do not exist in it and the parent's lock may have been
// held by one of them, so the child never touches the parent's pool: tasks
// queued there never run in the child (see fork_generation()).
//
// Waking: a thread that finishes a task looks for the next one for
// kHelperSpin before it sleeps, and a task queued while enough threads look
// wakes none. A seal queues its frames tens of microseconds apart, and on a
// virtual machine each wake of a sleeping thread costs the queuing thread a
// system call and delays the task far longer (util/spin.h).
//
// Locking: one mutex ("thread pool") guards the queue and the threads. It is
// never held while a task or part runs or while another lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "util/lock.h"

namespace kelvaran {

// Helpers beyond this add frames without adding speed to a seal of a
// 256 KiB block; a walk keeps two busy, so a third serves a seal or another
// walk beside it.
inline constexpr std::size_t kThreadPoolMaxHelpers = 3;
inline constexpr std::chrono::milliseconds kHelperIdleExit{500};
inline constexpr std::chrono::microseconds kHelperSpin{300};

class ThreadPool {
 public:
  // The process's pool (see above): min(kThreadPoolMaxHelpers, usable
  // processors - 1) helpers, none on a one-core machine. Never fails.
  static ThreadPool& process();
  // Caps the helpers of the process's pool at `helpers`, for a pool made
  // after the call (in this process or a child forked from it); a pool
  // already made keeps its own. A program that needs every piece of work
  // done on its calling thread, as a sweep that counts the allocations of
  // each call does, calls it with 0 before its first store.
  static void cap_process_helpers(std::size_t helpers);

  // A pool of at most `helpers` threads, none started yet.
  explicit ThreadPool(std::size_t helpers);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // stop().
  ~ThreadPool();

  // How many threads the pool may run besides its callers.
  std::size_t helpers() const { return max_helpers_; }

  // Queues `task` for a helper; false when it could not be queued (a pool
  // without helpers, no memory, no thread could be started, or a stopped
  // pool): the caller then does the work itself. A task must not throw.
  bool submit(std::function<void()> task);

  // Runs part(i) for every i in [0, parts), on the calling thread and on
  // helpers, and returns once all have finished. An exception thrown by a
  // part is rethrown here (the first one) after all parts have finished.
  void run(std::size_t parts, const std::function<void(std::size_t)>& part);

  // Lets the threads run what is queued and joins them; later tasks are
  // refused and later runs are done by their callers alone. Idempotent.
  void stop();

  // Threads alive now (tests).
  std::size_t threads();

 private:
  struct State {
    std::deque<std::function<void()>> queue;
    // Threads alive or joined by stop(); one that leaves idle detaches
    // itself and goes from here, so none is left unjoined.
    std::vector<std::thread> threads;
    std::size_t idle = 0;      // threads asleep, waiting for a task
    std::size_t spinning = 0;  // threads looking for one (kHelperSpin)
    bool stopping = false;
  };

  void helper_loop();
  // Lets go of the lock and looks for a task for up to kHelperSpin without
  // it, then takes the lock again.
  void spin_for_task(Mutex<State>::Guard& held);

  const std::size_t max_helpers_;
  Mutex<State> state_{"thread pool"};
  // The queue's length, written under the lock, for spinning threads that
  // look at it without the lock.
  std::atomic<std::size_t> queued_{0};
  // Wakes threads when a task is queued or the pool stops.
  std::condition_variable wake_;
};

// Counts forks, in the child: a task queued or running in a parent never
// completes in its child, so a waiter compares the count it saw at submit
// with the count now before it waits on such a task.
std::uint64_t fork_generation();

}  // namespace kelvaran
