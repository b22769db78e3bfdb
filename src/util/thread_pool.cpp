#include "util/thread_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "util/spin.h"

namespace kelvaran {

namespace {

// Guards the creation of the process's pool and the fork handlers'
// registration. The fork handlers hold it across fork(), so a child never
// inherits it locked by a thread that does not exist there.
std::mutex g_create;
std::atomic<ThreadPool*> g_pool{nullptr};
bool g_fork_handlers_registered = false;  // guarded by g_create
std::atomic<std::uint64_t> g_fork_generation{0};
std::atomic<std::size_t> g_helper_cap{kThreadPoolMaxHelpers};

void before_fork() { g_create.lock(); }
void after_fork_in_parent() { g_create.unlock(); }
void after_fork_in_child() {
  // The parent's pool is left as it is, never used or freed here: its
  // threads do not exist in this process and its lock may be held by one.
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  g_create.unlock();
}

// The processors this process may run on, the calling thread included.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Signals go to the application's own threads, never to a helper: the
// mask a new thread inherits is set to block all of them while it starts.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    restore_ = pthread_sigmask(SIG_SETMASK, &all, &old_) == 0;
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() {
    if (restore_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_{};
  bool restore_ = false;
};

constexpr const char* kHelperThreadName = "kelvaran-pool";

// One run's parts, shared by its caller and the tasks it queued. A task
// holds it by reference count, so one that a helper reaches after the run
// has returned finds no part left and touches only this record, never the
// caller's part function.
class RunRecord {
 public:
  RunRecord(const std::function<void(std::size_t)>& part, std::size_t parts)
      : part_(part), parts_(parts) {}
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // Claims and runs parts until none is left to claim.
  void work() {
    for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < parts_;
         i = next_.fetch_add(1, std::memory_order_relaxed)) {
      std::exception_ptr failed;
      try {
        part_(i);
      } catch (...) {
        failed = std::current_exception();
      }
      Mutex<Progress>::Guard held = progress_.lock_ignoring_poison();
      if (failed && !held->failure) held->failure = failed;
      // The caller may return as soon as it sees this; the part function
      // is not touched again, by this claimer or any other.
      if (++held->finished == parts_) done_.notify_all();
    }
  }

  // Waits until every part has finished; the first failure, if any.
  std::exception_ptr wait() {
    Mutex<Progress>::Guard held = progress_.lock_ignoring_poison();
    done_.wait(held.native(), [&] { return held->finished == parts_; });
    return held->failure;
  }

 private:
  struct Progress {
    std::size_t finished = 0;
    std::exception_ptr failure;
  };

  // Valid while some part is unfinished: the caller waits for them all.
  const std::function<void(std::size_t)>& part_;
  const std::size_t parts_;
  std::atomic<std::size_t> next_{0};  // the next part to claim
  Mutex<Progress> progress_{"thread pool run"};
  std::condition_variable done_;  // signalled when the last part finishes
};

void run_alone(std::size_t parts, const std::function<void(std::size_t)>& part) {
  std::exception_ptr failure;
  for (std::size_t i = 0; i < parts; ++i) {
    try {
      part(i);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

ThreadPool& ThreadPool::process() {
  if (ThreadPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  const std::lock_guard<std::mutex> held(g_create);
  if (!g_fork_handlers_registered) {
    g_fork_handlers_registered =
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  }
  ThreadPool* pool = g_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    // Without fork handlers a child could inherit a pool whose threads it
    // lacks; such a pool has none, so its callers do all the work.
    const std::size_t helpers =
        g_fork_handlers_registered
            ? std::min(usable_processors() - 1, g_helper_cap.load(std::memory_order_relaxed))
            : 0;
    pool = new ThreadPool(helpers);  // never freed: see the header
    g_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

void ThreadPool::cap_process_helpers(std::size_t helpers) {
  g_helper_cap.store(std::min(helpers, kThreadPoolMaxHelpers), std::memory_order_relaxed);
}

ThreadPool::ThreadPool(std::size_t helpers) : max_helpers_(helpers) {}

ThreadPool::~ThreadPool() { stop(); }

bool ThreadPool::submit(std::function<void()> task) {
  if (max_helpers_ == 0 || !task) return false;
  bool queued = false;
  {
    Mutex<State>::Guard held = state_.lock_or_fault();
    if (held->stopping) return false;
    try {
      held->queue.push_back(std::move(task));
      queued = true;
      if (held->idle + held->spinning < held->queue.size() && held->threads.size() < max_helpers_) {
        const AllSignalsBlocked blocked;
        held->threads.emplace_back([this] { helper_loop(); });
      }
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
      // Fewer threads only make the work slower; with none, the caller does it.
    }
    // A task no thread will ever run is taken back.
    if (queued && held->threads.empty()) {
      held->queue.pop_back();
      queued = false;
    }
    if (queued) {
      queued_.store(held->queue.size(), std::memory_order_release);
      // Each thread looking for a task takes one of those queued.
      if (held->spinning >= held->queue.size()) return true;
    }
  }
  if (queued) wake_.notify_one();
  return queued;
}

void ThreadPool::run(std::size_t parts, const std::function<void(std::size_t)>& part) {
  if (parts <= 1 || max_helpers_ == 0) return run_alone(parts, part);
  std::shared_ptr<RunRecord> record;
  try {
    record = std::make_shared<RunRecord>(part, parts);
  } catch (const std::bad_alloc&) {
    return run_alone(parts, part);
  }
  // One task per part beyond the caller's own, up to a task per helper: a
  // task claims parts until none is left, so more would find nothing.
  const std::size_t tasks = std::min(parts - 1, max_helpers_);
  try {
    for (std::size_t t = 0; t < tasks; ++t) {
      if (!submit([record] { record->work(); })) break;
    }
  } catch (const std::bad_alloc&) {
    // The caller claims the parts no task was queued for.
  }
  record->work();
  if (const std::exception_ptr failure = record->wait()) std::rethrow_exception(failure);
}

void ThreadPool::helper_loop() {
  pthread_setname_np(pthread_self(), kHelperThreadName);
  Mutex<State>::Guard held = state_.lock_ignoring_poison();
  while (true) {
    if (held->queue.empty() && !held->stopping) spin_for_task(held);
    if (held->queue.empty()) {
      if (held->stopping) return;
      ++held->idle;
      const bool woken = wake_.wait_for(held.native(), kHelperIdleExit,
                                        [&] { return !held->queue.empty() || held->stopping; });
      --held->idle;
      if (!woken) {
        // Nothing waits for an idle thread's end: it detaches itself and
        // touches nothing of the pool once the lock is released.
        const std::thread::id self = std::this_thread::get_id();
        const auto it = std::find_if(held->threads.begin(), held->threads.end(),
                                     [&](const std::thread& t) { return t.get_id() == self; });
        if (it != held->threads.end()) {
          it->detach();
          held->threads.erase(it);
        }
        return;
      }
      continue;
    }
    std::function<void()> task = std::move(held->queue.front());
    held->queue.pop_front();
    queued_.store(held->queue.size(), std::memory_order_relaxed);
    held.native().unlock();
    task();
    // What the task holds goes before the lock is taken again.
    task = nullptr;
    held.native().lock();
  }
}

void ThreadPool::spin_for_task(Mutex<State>::Guard& held) {
  ++held->spinning;
  held.native().unlock();
  spin_until_ready(kHelperSpin, [this] { return queued_.load(std::memory_order_acquire) > 0; });
  held.native().lock();
  --held->spinning;
}

void ThreadPool::stop() {
  std::vector<std::thread> threads;
  {
    Mutex<State>::Guard held = state_.lock_ignoring_poison();
    held->stopping = true;
    threads.swap(held->threads);
  }
  wake_.notify_all();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t ThreadPool::threads() {
  const Mutex<State>::Guard held = state_.lock_ignoring_poison();
  return held->threads.size();
}

std::uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

}  // namespace kelvaran
