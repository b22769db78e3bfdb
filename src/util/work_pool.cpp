#include "util/work_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <system_error>

namespace kelvaran {

namespace {

// Guards the creation of the process's pool and the fork handlers'
// registration. The fork handlers hold it across fork(), so a child never
// inherits it locked by a thread that does not exist there.
std::mutex g_create;
std::atomic<WorkPool*> g_pool{nullptr};
bool g_fork_handlers_registered = false;  // guarded by g_create

void before_fork() { g_create.lock(); }
void after_fork_in_parent() { g_create.unlock(); }
void after_fork_in_child() {
  // The parent's pool is left as it is, never used or freed here: its
  // helpers do not exist in this process and its lock may be held by one.
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_create.unlock();
}

// Joins the helpers at process exit. The pool itself is never freed, so a
// thread still in a run then finishes it alone.
struct StopAtExit {
  StopAtExit() = default;
  StopAtExit(const StopAtExit&) = delete;
  StopAtExit& operator=(const StopAtExit&) = delete;
  ~StopAtExit() {
    if (WorkPool* pool = g_pool.load(std::memory_order_acquire)) pool->stop();
  }
};
const StopAtExit g_stop_at_exit;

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

}  // namespace

WorkPool& WorkPool::process() {
  if (WorkPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  const std::lock_guard<std::mutex> held(g_create);
  if (!g_fork_handlers_registered) {
    g_fork_handlers_registered =
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  }
  WorkPool* pool = g_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    // Without fork handlers a child could inherit a pool whose helpers it
    // lacks; such a pool runs every part on its caller.
    const std::size_t helpers =
        g_fork_handlers_registered ? std::min(usable_processors() - 1, kWorkPoolMaxHelpers) : 0;
    pool = new WorkPool(helpers);  // never freed: see the header
    g_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

WorkPool::WorkPool(std::size_t helpers) : max_helpers_(helpers) {}

WorkPool::~WorkPool() { stop(); }

void WorkPool::run(std::size_t parts, const std::function<void(std::size_t)>& part) {
  if (parts == 0) return;
  Run run{.part = &part, .parts = parts};
  {
    Mutex<State>::Guard held = state_.lock_or_fault(kWorkPoolLockName);
    if (parts > 1 && max_helpers_ > 0 && !held->stopping) {
      start_helpers(held);
      if (!held->threads.empty()) {
        held->queue.push_back(&run);
        work_cv_.notify_all();
      }
    }
    work_on(run, held);
    done_cv_.wait(held.native(), [&] { return run.finished == run.parts; });
  }
  // Past the lock: a part's failure says nothing about the pool's state, so
  // it must not poison the lock on its way out.
  if (run.failure) std::rethrow_exception(run.failure);
}

void WorkPool::work_on(Run& run, Mutex<State>::Guard& held) {
  while (run.next < run.parts) {
    const std::size_t i = run.next++;
    if (run.next == run.parts) {
      // Nothing left to claim: no helper may reach this run again.
      const auto at = std::find(held->queue.begin(), held->queue.end(), &run);
      if (at != held->queue.end()) held->queue.erase(at);
    }
    held.native().unlock();
    std::exception_ptr failure;
    try {
      (*run.part)(i);
    } catch (...) {
      failure = std::current_exception();
    }
    held.native().lock();
    if (failure && !run.failure) run.failure = failure;
    // The caller may return (and its run go) as soon as it sees this, once
    // the lock is released; the loop's check above is made under the lock.
    if (++run.finished == run.parts) done_cv_.notify_all();
  }
}

void WorkPool::start_helpers(Mutex<State>::Guard& held) {
  if (held->threads.size() >= max_helpers_ || held->start_failed) return;
  const AllSignalsBlocked blocked;
  while (held->threads.size() < max_helpers_) {
    try {
      held->threads.emplace_back([this] { helper_loop(); });
    } catch (const std::system_error&) {
      // Fewer helpers only make runs slower; the caller takes their parts.
      held->start_failed = true;
      return;
    }
  }
}

void WorkPool::helper_loop() {
  pthread_setname_np(pthread_self(), kHelperThreadName);
  Mutex<State>::Guard held = state_.lock_ignoring_poison();
  while (true) {
    work_cv_.wait(held.native(), [&] { return held->stopping || !held->queue.empty(); });
    if (held->stopping) return;
    work_on(*held->queue.front(), held);
  }
}

void WorkPool::stop() {
  std::vector<std::thread> threads;
  {
    Mutex<State>::Guard held = state_.lock_ignoring_poison();
    held->stopping = true;
    threads.swap(held->threads);
  }
  work_cv_.notify_all();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t WorkPool::started_helpers() { return state_.lock_ignoring_poison()->threads.size(); }

}  // namespace kelvaran
