// Work queued ahead on the process's pool, as its owner takes it: a task no
// helper has begun runs once, on whoever claims it first (take, or
// run_if_queued), and never again on a helper; one called off
// (take_if_begun) never runs at all, which is what lets an owner change what
// the work would have touched; one a helper is running is waited for, and
// its result is given once.
#include "util/ahead_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "support/helper_threads.h"

namespace kelvaran {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::HeldHelpers;
using testing::let_helpers_reach_the_queue;

TEST(AheadTaskConcurrency, ATaskNoHelperBegunRunsOnceOnWhoeverClaimsIt) {
  if (ThreadPool::process().helpers() == 0) GTEST_SKIP() << "no helpers on this machine";
  enum class Claim { Take, RunIfQueuedThenTake, TakeIfBegun };
  const struct {
    const char* name;
    Claim claim;
  } cases[] = {{"take", Claim::Take},
               {"run_if_queued, then take", Claim::RunIfQueuedThenTake},
               {"take_if_begun", Claim::TakeIfBegun}};
  for (const auto& [name, claim] : cases) {
    std::atomic<int> runs{0};
    std::atomic<bool> on_caller{false};
    const std::thread::id caller = std::this_thread::get_id();
    std::shared_ptr<AheadTask<int>> task;
    std::optional<int> got;
    {
      HeldHelpers held(ThreadPool::process());
      task = AheadTask<int>::start([&] {
        runs.fetch_add(1);
        on_caller = std::this_thread::get_id() == caller;
        return 7;
      });
      ASSERT_NE(task, nullptr);
      switch (claim) {
        case Claim::Take: got = task->take(); break;
        case Claim::RunIfQueuedThenTake:
          task->run_if_queued();
          EXPECT_EQ(runs.load(), 1);
          task->run_if_queued();
          got = task->take();
          break;
        case Claim::TakeIfBegun: got = task->take_if_begun(); break;
      }
    }
    ASSERT_TRUE(let_helpers_reach_the_queue(ThreadPool::process()));
    if (claim == Claim::TakeIfBegun) {
      EXPECT_FALSE(got.has_value()) << name;
      EXPECT_EQ(runs.load(), 0) << name << ": a task called off ran";
    } else {
      EXPECT_EQ(got, std::optional<int>(7)) << name;
      EXPECT_EQ(runs.load(), 1) << name;
      EXPECT_TRUE(on_caller.load()) << name;
    }
    // Whatever happened, the result is given at most once.
    EXPECT_FALSE(task->take().has_value()) << name;
    EXPECT_FALSE(task->take_if_begun().has_value()) << name;
  }
}

TEST(AheadTaskConcurrency, ATaskAHelperRunsIsWaitedForAndGivenOnce) {
  if (ThreadPool::process().helpers() == 0) GTEST_SKIP() << "no helpers on this machine";
  for (const bool if_begun : {false, true}) {
    std::atomic<bool> started{false};
    std::atomic<bool> go{false};
    auto task = AheadTask<int>::start([&] {
      started = true;
      while (!go.load()) std::this_thread::sleep_for(100us);
      return 42;
    });
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::atomic<bool> returned{false};
    std::optional<int> got;
    std::thread taker([&] {
      got = if_begun ? task->take_if_begun() : task->take();
      returned = true;
    });
    // Longer than any look before sleeping: the taker must still wait.
    std::this_thread::sleep_for(kAheadTakeSpin + 20ms);
    EXPECT_FALSE(returned.load()) << if_begun;
    go = true;
    taker.join();
    EXPECT_EQ(got, std::optional<int>(42)) << if_begun;
    EXPECT_FALSE(task->take().has_value()) << if_begun;
  }
}

}  // namespace
}  // namespace kelvaran
