// For tests of work on the helper pool (util/thread_pool.h): waiting with a
// bound, and holding every helper of a pool so that what is queued
// meanwhile stays queued.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "util/thread_pool.h"

namespace kelvaran::testing {

// Waits (up to a bound that only a hang reaches) until `done` holds.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Lets the pool's helpers come to everything queued on it before this call
// (the pool takes its queue in order), and a little time after. False when
// they never came (a failure of the test) or nothing could be queued, as on
// a pool without helpers, where no task queued before waits for one either.
inline bool let_helpers_reach_the_queue(ThreadPool& pool) {
  std::atomic<bool> reached{false};
  if (!pool.submit([&reached] { reached = true; })) return false;
  const bool came = eventually([&] { return reached.load(); });
  EXPECT_TRUE(came) << "the helpers never came to the queue";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return came;
}

// Threads of this process with the pool's helper name, one that is leaving
// included: /proc lists a thread until it has ended.
inline std::size_t pool_threads_alive() {
  std::size_t alive = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "kelvaran-pool") ++alive;
  }
  return alive;
}

// Holds every helper of a pool in a task that only sleeps, from
// construction until release() or destruction, which waits for them all to
// have left those tasks.
class HeldHelpers {
 public:
  explicit HeldHelpers(ThreadPool& pool) {
    while (queued_ < pool.helpers() && pool.submit([this] { hold(); })) ++queued_;
    // A helper that left idle before these tasks came is still ending while
    // /proc lists it.
    while (inside_.load() < queued_ || pool_threads_alive() != queued_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  HeldHelpers(const HeldHelpers&) = delete;
  HeldHelpers& operator=(const HeldHelpers&) = delete;
  ~HeldHelpers() {
    release();
    while (inside_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::size_t held() const { return queued_; }
  void release() { released_ = true; }

 private:
  void hold() {
    inside_.fetch_add(1);
    while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inside_.fetch_sub(1);  // the last touch of this object by a helper
  }

  std::size_t queued_ = 0;
  std::atomic<std::size_t> inside_{0};
  std::atomic<bool> released_{false};
};

}  // namespace kelvaran::testing
