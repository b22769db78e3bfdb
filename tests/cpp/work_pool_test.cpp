// The helper-thread pool the seal splits its compression across: every part
// of a run runs once and before the run returns, whoever runs it; runs of
// many callers share the helpers; a pool stopped under way lets its callers
// finish; a child made by fork() gets a pool of its own.
#include "util/work_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace kelvaran {
namespace {

// Runs `runs` runs of 1..kMaxParts parts on `pool` and checks that each
// part ran exactly once by the time its run returned.
void run_and_check(WorkPool& pool, int runs, int seed) {
  constexpr std::size_t kMaxParts = 7;
  for (int r = 0; r < runs; ++r) {
    const std::size_t parts = 1 + static_cast<std::size_t>(r + seed) % kMaxParts;
    std::vector<std::atomic<int>> ran(parts);
    std::vector<int> plain(parts, 0);  // written by the parts, read after the run
    pool.run(parts, [&](std::size_t i) {
      ran[i].fetch_add(1, std::memory_order_relaxed);
      plain[i] = static_cast<int>(i) + 1;
    });
    for (std::size_t i = 0; i < parts; ++i) {
      ASSERT_EQ(ran[i].load(), 1) << "run " << r << " part " << i;
      ASSERT_EQ(plain[i], static_cast<int>(i) + 1);
    }
  }
}

TEST(WorkPoolConcurrency, EveryPartRunsOnceBeforeItsRunReturnsWhileManyCallersShareThePool) {
  WorkPool pool(3);
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&pool, t] { run_and_check(pool, 300, t); });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(pool.started_helpers(), 3u);
}

TEST(WorkPoolConcurrency, AFailingPartIsRethrownOnceEveryOtherPartHasFinished) {
  WorkPool pool(3);
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> finished{0};
    EXPECT_THROW(pool.run(6,
                          [&](std::size_t i) {
                            if (i == 2) throw std::runtime_error("part failed");
                            finished.fetch_add(1);
                          }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 5);
  }
  run_and_check(pool, 20, 0);  // the pool goes on working
}

TEST(WorkPoolConcurrency, StoppingWhileRunsAreUnderWayLetsEveryCallerFinishAlone) {
  WorkPool pool(3);
  std::atomic<bool> go{true};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&pool, &go, t] {
      while (go.load()) run_and_check(pool, 10, t);
      run_and_check(pool, 10, t);  // after the stop: the caller alone
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pool.stop();
  EXPECT_EQ(pool.started_helpers(), 0u);
  go.store(false);
  for (std::thread& c : callers) c.join();
  pool.stop();  // idempotent
}

TEST(WorkPool, NoHelperStartsBeforeARunHasPartsForOneAndAPoolWithoutHelpersRunsOnItsCaller) {
  WorkPool pool(2);
  pool.run(1, [](std::size_t) {});
  EXPECT_EQ(pool.started_helpers(), 0u);
  pool.run(3, [](std::size_t) {});
  EXPECT_EQ(pool.started_helpers(), 2u);

  WorkPool alone(0);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on(5);
  alone.run(5, [&](std::size_t i) { ran_on[i] = std::this_thread::get_id(); });
  for (const std::thread::id& id : ran_on) EXPECT_EQ(id, caller);
  EXPECT_EQ(alone.started_helpers(), 0u);
}

// A fork while the parent's helpers are busy (and its pool lock may be held)
// leaves the child a working pool of its own, not one that waits forever.
TEST(WorkPoolFork, AChildForkedWhileTheParentsPoolWorksRunsOnAPoolOfItsOwn) {
  WorkPool& parent_pool = WorkPool::process();
  std::atomic<bool> go{true};
  std::thread busy([&] {
    while (go.load()) {
      parent_pool.run(4, [](std::size_t) {
        volatile int spin = 0;
        for (int i = 0; i < 10000; ++i) spin = spin + i;
      });
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(20);  // a deadlock ends the child with SIGALRM
      WorkPool& own = WorkPool::process();
      if (&own == &parent_pool) testing::child_exit(2, "the child uses the parent's pool");
      std::atomic<int> ran{0};
      own.run(4, [&](std::size_t) { ran.fetch_add(1); });
      if (ran.load() != 4) testing::child_exit(3, "a part did not run");
      testing::child_exit(0, "");
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
  }
  go.store(false);
  busy.join();
}

}  // namespace
}  // namespace kelvaran
