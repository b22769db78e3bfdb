// The engine's helper-thread pool, in both its uses: every task submitted
// runs, and idle threads leave; every part of a run runs once and before the
// run returns, whoever runs it, with runs and tasks of many callers sharing
// the threads; a run finishes on its caller when every helper is busy; a
// pool stopped under way lets its callers finish; a child made by fork()
// gets a pool of its own.
#include "util/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/helper_threads.h"

namespace kelvaran {
namespace {

// Runs `runs` runs of 1..kMaxParts parts on `pool` and checks that each
// part ran exactly once by the time its run returned.
void run_and_check(ThreadPool& pool, int runs, int seed) {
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

using testing::eventually;

TEST(ThreadPoolConcurrency, RunsEveryTaskAndLetsIdleThreadsGo) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(2);
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 250; ++i) ASSERT_TRUE(pool.submit([&] { ran.fetch_add(1); }));
      });
    }
    for (std::thread& t : submitters) t.join();
    EXPECT_LE(pool.threads(), 2u);
    EXPECT_TRUE(eventually([&] { return ran.load() == 1000; })) << ran.load();
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << pool.threads();
    // A pool whose threads all left starts one again, for a task or a run.
    ASSERT_TRUE(pool.submit([&] { ran.fetch_add(1); }));
    run_and_check(pool, 10, 0);
    // Stopping runs what is still queued before it joins.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.submit([&] { ran.fetch_add(1); }));
  }
  EXPECT_EQ(ran.load(), 1051);
}

TEST(ThreadPoolConcurrency, EveryPartRunsOnceBeforeItsRunReturnsWhileManyCallersShareThePool) {
  ThreadPool pool(3);
  std::atomic<int> tasks_ran{0};
  int tasks_queued = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&pool, t] { run_and_check(pool, 300, t); });
  }
  // Tasks queued among the runs' parts all run too.
  for (int i = 0; i < 300; ++i) {
    if (pool.submit([&] { tasks_ran.fetch_add(1); })) ++tasks_queued;
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(tasks_queued, 300);
  EXPECT_TRUE(eventually([&] { return tasks_ran.load() == tasks_queued; })) << tasks_ran.load();
  EXPECT_GE(pool.threads(), 1u);
  EXPECT_LE(pool.threads(), 3u);
}

TEST(ThreadPoolConcurrency, AFailingPartIsRethrownOnceEveryOtherPartHasFinished) {
  ThreadPool pool(3);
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

// Helpers held by long tasks (or a run started from a task) leave a run's
// parts to its caller, which finishes them instead of waiting.
TEST(ThreadPoolConcurrency, ARunFinishesOnItsCallerWhileEveryHelperIsBusy) {
  ThreadPool pool(2);
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      holding.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
  }
  ASSERT_TRUE(eventually([&] { return holding.load() == 2; }));
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on(5);
  pool.run(5, [&](std::size_t i) { ran_on[i] = std::this_thread::get_id(); });
  for (const std::thread::id& id : ran_on) EXPECT_EQ(id, caller);
  release.store(true);

  // A run inside a task: the task's thread is the caller of that run.
  std::atomic<int> nested{0};
  std::atomic<bool> done{false};
  ASSERT_TRUE(pool.submit([&] {
    pool.run(4, [&](std::size_t) { nested.fetch_add(1); });
    done.store(true);
  }));
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(nested.load(), 4);
}

TEST(ThreadPoolConcurrency, StoppingWhileRunsAreUnderWayLetsEveryCallerFinishAlone) {
  ThreadPool pool(3);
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
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(pool.submit([] {}));
  go.store(false);
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(pool.threads(), 0u);
  pool.stop();  // idempotent
}

TEST(ThreadPool, NoThreadStartsBeforeWorkForOneAndAPoolWithoutHelpersLeavesAllToItsCaller) {
  ThreadPool pool(2);
  pool.run(1, [](std::size_t) {});
  pool.run(0, [](std::size_t) { FAIL() << "a run of no parts ran one"; });
  EXPECT_EQ(pool.threads(), 0u);
  pool.run(3, [](std::size_t) {});
  EXPECT_GE(pool.threads(), 1u);
  EXPECT_LE(pool.threads(), 2u);

  ThreadPool alone(0);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on(5);
  alone.run(5, [&](std::size_t i) { ran_on[i] = std::this_thread::get_id(); });
  for (const std::thread::id& id : ran_on) EXPECT_EQ(id, caller);
  bool ran = false;
  EXPECT_FALSE(alone.submit([&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(alone.threads(), 0u);
}

// A fork while the parent's threads are busy with runs and tasks (and its
// pool lock may be held) leaves the child a working pool of its own, not one
// that waits forever. Not a concurrency suite: the thread sanitizer cannot
// start threads in a child forked from several.
TEST(ThreadPoolFork, AChildForkedWhileTheParentsPoolWorksRunsOnAPoolOfItsOwn) {
#ifdef __SANITIZE_ADDRESS__
  // This toolchain's address sanitizer runtime takes none of its allocator's
  // locks across fork(), and the parent's busy threads allocate all the time:
  // a size class's lock one of them holds at the fork stays held in the
  // child, whose first refill of that class then waits for it forever.
  GTEST_SKIP() << "a busy parent thread may hold the sanitizer allocator's lock at the fork";
#endif
  ThreadPool& parent_pool = ThreadPool::process();
  const std::uint64_t generation = fork_generation();
  std::atomic<bool> go{true};
  auto spin = [] {
    volatile int sum = 0;
    for (int i = 0; i < 10000; ++i) sum = sum + i;
  };
  std::thread busy([&] {
    while (go.load()) {
      parent_pool.run(4, [&](std::size_t) { spin(); });
      parent_pool.submit(spin);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(20);  // a deadlock ends the child with SIGALRM
      if (fork_generation() != generation + 1) testing::child_exit(4, "no new fork generation");
      ThreadPool& own = ThreadPool::process();
      if (&own == &parent_pool) testing::child_exit(2, "the child uses the parent's pool");
      std::atomic<int> ran{0};
      own.run(4, [&](std::size_t) { ran.fetch_add(1); });
      if (ran.load() != 4) testing::child_exit(3, "a part did not run");
      if (own.helpers() > 0) {
        if (!own.submit([&] { ran.fetch_add(1); })) testing::child_exit(5, "a task was refused");
        if (!eventually([&] { return ran.load() == 5; })) testing::child_exit(6, "no task ran");
      }
      testing::child_exit(0, "");
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
  }
  go.store(false);
  busy.join();
  EXPECT_EQ(fork_generation(), generation);
}

}  // namespace
}  // namespace kelvaran
