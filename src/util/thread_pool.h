// A small pool of helper threads for work taken off a caller's thread (a
// cursor's next block decoded while it serves the current one). Threads are
// started lazily, on the first task that finds none idle, up to a fixed
// count; a thread idle for kHelperIdleExit exits, so a process that stops
// reading holds none for long. After a fork the child starts with no
// threads and no queued tasks: tasks queued in the parent are destroyed
// without running there (tasks must tolerate that: see fork_generation()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvaran {

inline constexpr std::chrono::milliseconds kHelperIdleExit{500};

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Runs what is queued, then joins every thread.
  ~ThreadPool();

  // Queues `task` for a helper thread; false when it could not be queued
  // (no memory, no thread could be started, or the pool is stopping): the
  // caller then does the work itself. A task must not throw.
  bool submit(std::function<void()> task);

  // Threads alive now (tests).
  std::size_t threads() const;

  // The one pool the engine's readers share: at most two helpers.
  static ThreadPool& shared();

 private:
  void run();
  void forget_after_fork();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  // Threads that exited while idle, joined by the next submit or the destructor.
  std::vector<std::thread::id> exited_;
  std::size_t idle_ = 0;
  bool stopping_ = false;

  friend void thread_pool_after_fork_child();
};

// Counts forks, in the child: a task queued or running in a parent never
// completes in its child, so a waiter compares the count it saw at submit
// with the count now before it waits on such a task.
std::uint64_t fork_generation();

}  // namespace kelvaran
