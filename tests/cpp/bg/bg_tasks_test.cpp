/*
 * Tests the background task runner, built either by new_manual, which the caller ticks, or by
 * spawn, which runs its own thread. Most tests install a ManualClock through ScopedClock, so due
 * times are decided by explicit advances. BgEnv builds the services one writable store shares: the
 * registry of open datasets, the dirty queue, the block cache, a close hook, and a journal flush
 * callback that counts, logs and can fail on demand. Tests read captured log messages to check the
 * order of tasks within one tick, inspect datasets and cache afterwards, stop threads under
 * extreme settings, and race ticks against each other.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bg/tasks.h"
#include "support/dataset_fixture.h"
#include "support/log_capture.h"
#include "util/clock.h"

namespace kelvaran {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::bytes_of;
using testing::inspect_of;
using testing::LogCapture;
using testing::small_options;
using testing::TempDir;
using testing::value_or_throw;

// 2023-11-14 00:00:00 UTC.
constexpr WallTime kMidnight{seconds(1'699'920'000)};

// The first field is the flush interval: a tick right after creation reports 15 s until the next
// task is due.
BgSettings default_settings() { return BgSettings{seconds(15), seconds(1800), seconds(1800), 0}; }

// The services of one writable store, with datasets registered the way the
// store registers them.
struct BgEnv {
  TempDir dir;
  // Registry that the flush and idle tasks look datasets up in; add() inserts into it.
  std::shared_ptr<OpenDatasets> open = std::make_shared<OpenDatasets>();
  // Datasets push dirty segments here on write, and a flush drains it.
  std::shared_ptr<DirtyQueue> dirty = std::make_shared<DirtyQueue>();
  // A 64 MiB cache, handed both to the services and to every dataset's context, so the cache task
  // sees blocks read through datasets.
  std::shared_ptr<BlockCache> cache = std::make_shared<BlockCache>(64u << 20);
  std::shared_ptr<testing::RecordingCloseHook> close_hook =
      std::make_shared<testing::RecordingCloseHook>();
  // Atomic because a spawned thread runs the callback while the test thread reads the count.
  std::atomic<int> journal_flushes{0};
  // When set, the callback still counts and logs, then returns this error.
  std::optional<Error> journal_error;

  // The callback captures this, so the env must outlive the tasks; each test declares env first,
  // so the tasks are destroyed before it.
  BgServices services() {
    BgServices s{open, dirty, cache, [this]() -> Status {
                   ++journal_flushes;
                   log::info("test", "journal flushed");
                   if (journal_error) return fail(*journal_error);
                   return {};
                 }};
    return s;
  }

  // Creates the dataset under dir/name/raw, wires it to the env's shared cache, dirty queue and
  // close hook under the given identifier, then registers it with a fresh registration number.
  DatasetHandle add(const std::string& name, DatasetOptions options = small_options(),
                    std::uint64_t identifier = 1) {
    const DataSetKey key(name, "raw");
    DatasetHandle h =
        value_or_throw(DatasetHandle::create(key, dir.path() / name / "raw", options), "create");
    DatasetContext c;
    c.block_cache = cache;
    c.dirty_queue = dirty;
    c.close_hook = close_hook;
    testing::DatasetEnv::install(h, identifier, std::move(c));
    open->insert(key, h, open->next_registration());
    return h;
  }
};

// Keeps messages in capture order, which the order check below depends on.
std::vector<std::string> messages(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) out.push_back(r.message);
  return out;
}

// Due times count from creation, not from the last tick: 5 s after creation the 15 s flush is 10 s
// away.
TEST(BgTasksTest, AManualTickRightAfterOpenRunsNothing) {
  ManualClock clock;
  ScopedClock scoped(clock);
  BgEnv env;
  auto tasks = BgTasks::new_manual(env.services(), default_settings());
  EXPECT_FALSE(tasks->has_thread());
  const TickResult r = tasks->tick();
  EXPECT_EQ(r.tasks_run, 0u);
  EXPECT_EQ(r.next_delay, seconds(15));
  clock.advance(seconds(5));
  EXPECT_EQ(tasks->next_delay(), seconds(10));
  EXPECT_EQ(env.journal_flushes, 0);
}

TEST(BgTasksTest, OneTickRunsFlushIdleCacheAndRetentionInThatOrder) {
  ManualClock clock;
  // Moves the wall clock back from the retention instant, so that advancing 60 s below crosses it.
  clock.set_wall(kMidnight - seconds(30));  // retention due in 30 s
  ScopedClock scoped(clock);
  BgEnv env;
  // One write leaves plain with an open data segment for the idle close to shut.
  DatasetHandle plain = env.add("plain", small_options(), 1);
  ASSERT_TRUE(plain.write(1, bytes_of("a")));
  // Small 64 KiB segments and a window of 100 mean that writing timestamps 0 to 399 at 1000 bytes
  // each spreads data over several segments, leaving old data for retention to reclaim.
  DatasetOptions o = small_options();
  o.data_segment_size = 64u << 10;
  o.initial_data_segment_size = 64u << 10;
  o.retention_window = 100;
  DatasetHandle old = env.add("old", o, 2);
  for (std::int64_t ts = 0; ts < 400; ++ts) ASSERT_TRUE(old.write(ts, Bytes(1000, 1)));
  // This entry belongs to no registered dataset, so only the cache task's idle eviction can remove
  // it.
  env.cache->insert({9, 0, 0}, make_decoded_block(bytes_of("block")));

  // With zero for the two other intervals, the idle and cache tasks are due on the first tick.
  BgSettings settings{seconds(15), seconds(0), seconds(0), 0};
  auto tasks = BgTasks::new_manual(env.services(), settings);
  clock.advance(seconds(60));
  LogCapture logs;
  const TickResult r = tasks->tick();
  EXPECT_EQ(r.tasks_run, 4u);
  EXPECT_EQ(r.next_delay, seconds(1));  // the claimed retention caps it

  std::vector<std::string> order;
  // idle appears twice because both datasets are closed in one pass.
  for (const std::string& m : messages(logs)) {
    if (m == "journal flushed") order.push_back("flush");
    if (m.starts_with("[bg idle] closed dataset")) order.push_back("idle");
    if (m == "[bg cache] evicted 1 idle entries") order.push_back("cache");
    if (m.starts_with("[bg retention] reclaimed")) order.push_back("retention");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"flush", "idle", "idle", "cache", "retention"}));
  EXPECT_TRUE(logs.contains(
      "[bg idle] closed dataset DataSetKey { name: \"plain\", dataset_type: \"raw\" }"));
  EXPECT_TRUE(logs.contains(
      "[bg retention] DataSetKey { name: \"old\", dataset_type: \"raw\" }: reclaimed"));
  EXPECT_EQ(inspect_of(plain).open_data_segments, 0u);
  EXPECT_EQ(env.open->size(), 2u);  // idle close keeps datasets registered
  EXPECT_EQ(env.cache->entry_count(), 0u);

  // Nothing is due again until the next flush.
  EXPECT_EQ(tasks->tick().tasks_run, 0u);
  // The flush is rescheduled from this tick, so the full 15 s remains.
  EXPECT_EQ(tasks->next_delay(), seconds(15));
}

TEST(BgTasksTest, FlushWritesRegisteredDatasetsAndDiscardsTheRest) {
  ManualClock clock;
  ScopedClock scoped(clock);
  BgEnv env;
  DatasetHandle ds = env.add("sensor");
  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  // The item for an unregistered dataset is stale: the flush discards it without logging a
  // failure.
  env.dirty->push(DataSetKey("gone", "raw"), DirtyDataSegment{0});
  env.dirty->push(DataSetKey::journal(), DirtyDataSegment{0});
  // The journal failure is logged with its error text, but it still counts as one task run.
  env.journal_error = Error::io_message("journal disk gone");

  auto tasks = BgTasks::new_manual(env.services(), default_settings());
  // Advancing exactly the interval is enough for the flush to be due.
  clock.advance(seconds(15));
  LogCapture logs;
  EXPECT_EQ(tasks->tick().tasks_run, 1u);
  EXPECT_TRUE(env.dirty->take_all().empty());
  EXPECT_EQ(env.journal_flushes, 1);
  EXPECT_TRUE(logs.contains("[bg flush] failed for journal: I/O error: journal disk gone"));
  EXPECT_FALSE(logs.contains("gone\", dataset_type"));  // stale items are no failure

  // Flushed files are clean: the next change announces them again.
  ASSERT_TRUE(ds.write(2, bytes_of("b")));
  // A fresh write pushes the dataset onto the queue again, so the flush must have left its
  // segments clean.
  EXPECT_FALSE(env.dirty->take_dataset(DataSetKey("sensor", "raw")).empty());

  // The journal is flushed by every flush task, with or without items.
  clock.advance(seconds(15));
  EXPECT_EQ(tasks->tick().tasks_run, 1u);
  EXPECT_EQ(env.journal_flushes, 2);
}

TEST(BgTasksTest, IdleCloseSparesRecentlyUsedDatasets) {
  ManualClock clock;
  ScopedClock scoped(clock);
  BgEnv env;
  // stale is last used at t = 0, fresh at t = 30 s; the tick at t = 60 s with a 50 s timeout sees
  // 60 s and 30 s of idleness, so only stale is closed.
  DatasetHandle stale = env.add("stale");
  ASSERT_TRUE(stale.write(1, bytes_of("a")));
  BgSettings settings = default_settings();
  settings.idle_timeout = seconds(50);
  auto tasks = BgTasks::new_manual(env.services(), settings);
  clock.advance(seconds(30));
  DatasetHandle fresh = env.add("fresh");
  ASSERT_TRUE(fresh.write(1, bytes_of("a")));
  clock.advance(seconds(30));
  tasks->tick();
  EXPECT_EQ(inspect_of(stale).open_data_segments, 0u);
  EXPECT_EQ(inspect_of(fresh).open_data_segments, 1u);
}

TEST(BgTasksTest, AThreadStopsPromptlyWithEveryConfiguration) {
  struct Case {
    std::string name;
    BgSettings settings;
    bool cache;
  };
  // Zero intervals must not make the thread spin past shutdown, and maximal intervals must not
  // overflow when due times are computed.
  const Case cases[] = {
      {"defaults", default_settings(), true},
      {"zero flush interval", {seconds(0), seconds(1800), seconds(1800), 0}, true},
      {"zero everything", {seconds(0), seconds(0), seconds(0), 0}, true},
      {"huge intervals", {nanoseconds::max(), nanoseconds::max(), nanoseconds::max(), 23}, false},
      {"cache disabled", default_settings(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BgEnv env;
    // Replaced before services() and add(), so both the thread and the dataset use the zero-budget
    // cache.
    if (!c.cache) env.cache = std::make_shared<BlockCache>(0);
    DatasetHandle ds = env.add("sensor");
    ASSERT_TRUE(ds.write(1, bytes_of("a")));
    LogCapture logs;
    auto tasks = BgTasks::spawn(env.services(), c.settings);
    EXPECT_TRUE(tasks->has_thread());
    // Gives the thread time to start and wait before it is told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tasks->shutdown();  // a hang here fails the test by its time limit
    EXPECT_FALSE(tasks->has_thread());
    tasks.reset();
    ASSERT_FALSE(logs.records().empty());
    // The shutdown message comes last, so nothing runs or logs after it, including while the tasks
    // are destroyed.
    EXPECT_EQ(logs.records().back().message, "[bg] received shutdown signal");
    EXPECT_EQ(logs.records().back().target, "kelvaran::bg");
  }
}

// No ManualClock here: the spawned thread runs on real time, with a 5 ms flush interval.
TEST(BgTasksTest, TheThreadFlushesWhenTheIntervalComesDue) {
  BgEnv env;
  BgSettings settings = default_settings();
  settings.flush_interval = std::chrono::milliseconds(5);
  auto tasks = BgTasks::spawn(env.services(), settings);
  // Polls for up to 2000 times 5 ms, about 10 s, until three journal flushes have happened.
  for (int i = 0; i < 2000 && env.journal_flushes < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(env.journal_flushes, 3);
  // A manual tick while the thread runs is accepted.
  EXPECT_LE(tasks->tick().tasks_run, 1u);
}

TEST(BgTasksConcurrencyTest, TwoTicksNeverRunTheSameTaskTwice) {
  BgEnv env;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> runs{0};
  BgServices s = env.services();
  // inside is non-zero while a flush is in progress; finding it already non-zero on entry means
  // two flushes overlapped.
  s.flush_journal = [&]() -> Status {
    if (inside.fetch_add(1) != 0) ++overlaps;
    ++runs;
    std::this_thread::yield();
    inside.fetch_sub(1);
    return {};
  };
  // A zero flush interval makes the flush due on every tick, while the other intervals stay far
  // off.
  auto tasks = BgTasks::new_manual(std::move(s), {seconds(0), seconds(1800), seconds(1800), 0});
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> claimed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) claimed += tasks->tick().tasks_run;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(runs, 0);
  // The sum of every tick's tasks_run equals the number of flushes that actually ran, so each
  // claimed task ran once and every run was reported.
  EXPECT_EQ(claimed, static_cast<std::uint64_t>(runs.load()));
}

}  // namespace
}  // namespace kelvaran
