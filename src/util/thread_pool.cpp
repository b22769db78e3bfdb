#include "util/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <utility>

namespace kelvaran {

namespace {

constexpr std::size_t kSharedHelpers = 2;

std::atomic<std::uint64_t> g_fork_generation{0};

}  // namespace

ThreadPool::ThreadPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> all;
  {
    const std::lock_guard<std::mutex> held(mutex_);
    stopping_ = true;
    all.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : all) {
    if (t.joinable()) t.join();
  }
}

bool ThreadPool::submit(std::function<void()> task) {
  std::vector<std::thread> reaped;
  bool queued = false;
  {
    const std::lock_guard<std::mutex> held(mutex_);
    if (stopping_) return false;
    // Threads that exited idle are joined here, outside the lock.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (std::find(exited_.begin(), exited_.end(), it->get_id()) != exited_.end()) {
        reaped.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    exited_.clear();
    try {
      queue_.push_back(std::move(task));
      queued = true;
      if (idle_ < queue_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { run(); });
      }
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    // A task no thread will ever run is taken back.
    if (queued && threads_.empty()) {
      queue_.pop_back();
      queued = false;
    }
  }
  if (queued) wake_.notify_one();
  for (std::thread& t : reaped) t.join();
  return queued;
}

void ThreadPool::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, kHelperIdleExit, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) {
        // The next submit joins this thread; failing to note it leaves the
        // thread to the destructor, which joins it all the same.
        try {
          exited_.push_back(std::this_thread::get_id());
        } catch (const std::bad_alloc&) {
          continue;
        }
        return;
      }
    }
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

std::size_t ThreadPool::threads() const {
  const std::lock_guard<std::mutex> held(mutex_);
  return threads_.size() - exited_.size();
}

void ThreadPool::forget_after_fork() {
  // The parent's threads do not exist here, and the tasks they were to run
  // may hold locks' owners' state: both are let go without being touched.
  new std::vector<std::thread>(std::move(threads_));
  new std::deque<std::function<void()>>(std::move(queue_));
  threads_.clear();
  queue_.clear();
  exited_.clear();
  idle_ = 0;
}

void thread_pool_after_fork_child() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  ThreadPool& pool = ThreadPool::shared();
  pool.forget_after_fork();
  pool.mutex_.unlock();
}

ThreadPool& ThreadPool::shared() {
  // Never destroyed: a helper still decoding at exit touches nothing that
  // static destruction takes away.
  static ThreadPool* const pool = [] {
    auto* made = new ThreadPool(kSharedHelpers);
    ::pthread_atfork([] { ThreadPool::shared().mutex_.lock(); },
                     [] { ThreadPool::shared().mutex_.unlock(); }, thread_pool_after_fork_child);
    return made;
  }();
  return *pool;
}

std::uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

}  // namespace kelvaran
