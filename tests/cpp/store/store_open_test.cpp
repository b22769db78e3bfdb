/*
 * Tests how opening a Store picks between writer and read-only mode from the read_only setting and
 * the lock in its data directory. The lock is held by the writing store and by every dataset
 * handle that can still write, and it is freed when an open fails. Other tests cover background
 * tasks in manual and threaded modes, including overflow-sized intervals. They also check that a
 * relative directory is resolved once at open, while the paths shown to callers keep the text that
 * was given. The fixture helpers open stores with a small config and check from a separate process
 * whether the lock is free.
 */
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/store_fixture.h"

namespace kelvaran {
namespace {

using testing::another_process_can_lock;
using testing::bytes_of;
using testing::LogCapture;
using testing::open_read_only;
using testing::open_store;
using testing::small_store_config;
using testing::TempDir;

// The first store takes the lock and becomes the writer. While it lives, an unset open falls back
// to read-only, a forced writer open fails, and read-only opens succeed without taking the lock.
TEST(StoreOpenTest, TheModeFollowsReadOnlyAndTheLock) {
  TempDir dir;
  const Path data = dir / "data";
  auto writer = open_store(data);
  EXPECT_FALSE(writer->read_only());
  EXPECT_TRUE(std::filesystem::exists(data / ".lock"));

  {
    LogCapture logs;
    // std::nullopt leaves the mode unset, so the store becomes the writer only if the lock is
    // free; here it is held.
    auto unset = open_store(data, small_store_config().read_only(std::nullopt));
    EXPECT_TRUE(unset->read_only());
    EXPECT_TRUE(logs.contains("[store] opened in read-only mode, background tasks disabled"));
    EXPECT_EQ(logs.records().back().target, "kelvaran::store");
  }
  // Store::open is called directly so that the failed result can be kept and its error inspected.
  auto forced = Store::open(data, small_store_config().read_only(false).build());
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(forced.error().message(), "store is already locked for writing");
  EXPECT_TRUE(open_read_only(data)->read_only());
  EXPECT_FALSE(another_process_can_lock(data));

  // Destroying the writer releases the lock, so after this the forced writer open succeeds.
  writer.reset();
  EXPECT_TRUE(another_process_can_lock(data));
  EXPECT_FALSE(open_store(data, small_store_config().read_only(false))->read_only());
}

// Two pipes order the steps. The child writes to ready once it holds the writer lock, then blocks
// on release, so the lock is held by another process for exactly the parent's checks.
TEST(StoreOpenTest, AnotherProcessHoldingTheLockMakesAnUnsetOpenReadOnly) {
  TempDir dir;
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  // The child reports 'y' only if its open succeeded. It keeps the store alive until released, and
  // _exit skips the destructors and exit handlers it shares with the parent test process.
  if (pid == 0) {
    auto store = Store::open(dir.path(), small_store_config().build());
    char c = store ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried its open, so the parent's opens cannot race it for the lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(open_store(dir.path())->read_only());
  EXPECT_EQ(
      Store::open(dir.path(), small_store_config().read_only(false).build()).error().message(),
      "store is already locked for writing");
  (void)!::write(release[1], &c, 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(open_store(dir.path())->read_only());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// A read-only open of a path that does not exist succeeds with max_identifier 0. It leaves the
// disk untouched and refuses every operation that would need to write.
TEST(StoreOpenTest, AReadOnlyOpenOfAMissingDirectoryCreatesNothing) {
  TempDir dir;
  const Path data = dir / "absent";
  auto store = open_read_only(data);
  EXPECT_TRUE(store->read_only());
  EXPECT_EQ(store->max_identifier(), 0u);
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_EQ(store->tick_background_tasks().error().message(),
            "read-only store has no background tasks");
  EXPECT_EQ(store->next_background_delay().error().message(),
            "read-only store has no background tasks");
  EXPECT_EQ(store->create_dataset("a", "b").error().message(),
            "read-only store cannot create dataset");
  EXPECT_EQ(store->drop_dataset("a", "b").error().message(), "read-only store cannot drop dataset");
}

// Each case must fail with its own error kind and must leave the lock free for other processes
// afterwards.
TEST(StoreOpenTest, FailuresAtOpenReportTheirCauseAndReleaseTheLock) {
  TempDir dir;
  struct Case {
    std::string name;
    StoreConfigBuilder config;
    ErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"invalid configuration", small_store_config().data_segment_size(1), ErrorKind::InvalidData});
  // This case fails only because of the unparsable max_identifier file written just below. That
  // file is also present for the first case, which is still expected to fail with InvalidData.
  cases.push_back({"unreadable max_identifier", small_store_config(), ErrorKind::InvalidData});
  testing::write_text(dir / "max_identifier", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Store::open(dir.path(), c.config.build());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_TRUE(another_process_can_lock(dir.path()));
  }
  // A data directory path that runs through a file cannot be created.
  testing::write_text(dir / "file", "x");
  // Creating a directory under a regular file is an Io error, unlike the InvalidData kind of the
  // cases above.
  auto blocked = Store::open(dir / "file" / "data", small_store_config().build());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
}

// The default small config runs without a background thread, so tasks run only when ticked by
// hand.
TEST(StoreOpenTest, ManualModeLogsAndTicksWhenAsked) {
  TempDir dir;
  LogCapture logs;
  auto store = open_store(dir.path());
  EXPECT_TRUE(logs.contains("[store] background thread disabled, manual tick required"));
  // Nothing is due right after open, so no task runs and the next delay is just under 15 s.
  const TickResult r = store->tick_background_tasks().value();
  EXPECT_EQ(r.tasks_run, 0u);
  // The first flush, 15 s after open, is the earliest task.
  EXPECT_LE(r.next_delay, std::chrono::seconds(15));
  EXPECT_GT(r.next_delay, std::chrono::seconds(14));
  // Asked again a moment later, the delay can only be the same or smaller.
  EXPECT_LE(store->next_background_delay().value(), r.next_delay);
}

// A zero flush interval keeps a flush always due; the thread must still stop when the store is
// dropped.
TEST(StoreOpenTest, AStoreWithAnAlwaysDueFlushClosesPromptly) {
  TempDir dir;
  LogCapture logs;
  {
    auto store = open_store(
        dir.path(),
        small_store_config().enable_background_thread(true).flush_interval(Duration::zero()));
    auto ds = store->create_dataset("a", "b").value();
    ASSERT_TRUE(ds.write(1, bytes_of("x")));
    // Manual ticks are accepted while the thread runs.
    EXPECT_TRUE(store->tick_background_tasks());
  }  // a hang here fails the test by its time limit
  EXPECT_TRUE(logs.contains("[bg] received shutdown signal"));
  // Both durations are large enough to overflow if added to the current time. The delay must stay
  // between 0 and 60 s, and no task may run.
  for (const Duration huge : {Duration{~0ull, 999'999'999}, Duration::from_seconds(1ull << 40)}) {
    auto store = open_store(dir.path(), small_store_config()
                                            .enable_background_thread(true)
                                            .flush_interval(huge)
                                            .idle_timeout(huge)
                                            .cache_idle_timeout(huge));
    const auto delay = store->next_background_delay().value();
    EXPECT_GT(delay, std::chrono::seconds(0));
    EXPECT_LE(delay, std::chrono::seconds(60));
    EXPECT_EQ(store->tick_background_tasks().value().tasks_run, 0u);
  }
}

TEST(StoreOpenTest, ARelativeDirectoryIsResolvedOnceAtOpen) {
  TempDir dir;
  const Path before = std::filesystem::current_path();
  std::filesystem::create_directories(dir / "one");
  std::filesystem::create_directories(dir / "two");
  std::filesystem::current_path(dir / "one");
  std::unique_ptr<Store> store = open_store("rel");
  // data_dir keeps the text as given, while root is that text resolved against the current
  // directory at open.
  EXPECT_EQ(store->data_dir(), Path("rel"));
  EXPECT_EQ(store->root(), dir / "one" / "rel");
  ASSERT_TRUE(store->create_dataset("a", "b"));
  std::filesystem::current_path(dir / "two");
  // Every later path still points into the directory the store opened.
  auto ds = store->create_dataset("c", "d").value();
  ASSERT_TRUE(ds.write(1, bytes_of("x")));
  // The names come from one/rel even though the current directory is now two.
  EXPECT_EQ(store->get_dataset_names().value(), (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(store->drop_dataset("a", "b"));
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::exists(dir / "one" / "rel" / "c" / "d" / "meta"));
  EXPECT_FALSE(std::filesystem::exists(dir / "one" / "rel" / "a" / "b"));
  EXPECT_FALSE(std::filesystem::exists(dir / "two" / "rel"));
}

// What callers are shown of a dataset's directory is built from the text
// they gave, as the store's own directory is; files are still found at the
// path resolved at open, whatever the current directory is by then.
TEST(StoreOpenTest, ARelativeDirectoryIsShownAsGiven) {
  TempDir dir;
  // Restores the current directory in its destructor, even when an ASSERT returns from the test
  // early.
  struct RestoreCurrentDir {
    Path before = std::filesystem::current_path();
    ~RestoreCurrentDir() { std::filesystem::current_path(before); }
  } restore;
  std::filesystem::create_directories(dir / "one");
  std::filesystem::create_directories(dir / "two");
  std::filesystem::current_path(dir / "one");
  std::unique_ptr<Store> store = open_store("rel");
  DatasetHandle ab = store->create_dataset("a", "b").value();
  DatasetHandle cd = store->create_dataset("c", "d").value();
  ASSERT_TRUE(cd.write(1, bytes_of("x")));
  ASSERT_TRUE(cd.close());
  std::filesystem::current_path(dir / "two");
  // The write left segment files, so removing meta produces the segment-files-without-meta state
  // checked below.
  std::filesystem::remove(dir / "one" / "rel" / "c" / "d" / "meta");
  // rel/linked is a symlink to rel/a, so dropping linked/b must be refused rather than followed.
  std::filesystem::create_directory_symlink(dir / "one" / "rel" / "a",
                                            dir / "one" / "rel" / "linked");

  EXPECT_EQ(ab.shown_dir(), Path("rel/a/b"));
  EXPECT_EQ(ab.base_dir(), dir / "one" / "rel" / "a" / "b");
  EXPECT_EQ(ab.inspect().value().base_dir, "rel/a/b");
  ASSERT_TRUE(ab.close());
  EXPECT_EQ(store->inspect_dataset("a", "b").value().base_dir, "rel/a/b");
  EXPECT_EQ(store->open_dataset("a", "b").value().shown_dir(), Path("rel/a/b"));
  EXPECT_EQ(store->open_dataset_by_identifier(1).value().shown_dir(), Path("rel/a/b"));

  // Every message names the relative shown path rel/..., never the absolute path resolved at open.
  const std::pair<std::string, std::string> messages[] = {
      {store->create_dataset("a", "b").error().message(), "dataset a/b is already open"},
      {store->create_dataset("c", "d").error().message(),
       "dataset already exists at rel/c/d: segment files without a meta file"},
      {store->open_dataset("c", "d").error().message(), "dataset meta not found at rel/c/d/meta"},
      {store->open_dataset("e", "f").error().message(),
       "dataset identifier not found at rel/e/f/identifier"},
      {store->drop_dataset("linked", "b").error().message(),
       "cannot drop dataset DataSetKey { name: \"linked\", dataset_type: \"b\" }: rel/linked "
       "is a symbolic link"},
  };
  for (const auto& [got, expected] : messages) EXPECT_EQ(got, expected);
  ASSERT_TRUE(store->open_dataset("a", "b").value().close());
  // Once a/b is closed, creating it again reports that it exists rather than that it is open.
  EXPECT_EQ(store->create_dataset("a", "b").error().message(), "dataset already exists at rel/a/b");
}

// Store destruction alone does not free the lock while a dataset handle can still write.
TEST(StoreOpenTest, TheLockLastsAsLongAsAnyDatasetThatCanWrite) {
  TempDir dir;
  auto store = open_store(dir.path());
  DatasetHandle kept = store->create_dataset("a", "b").value();
  DatasetHandle closed = store->create_dataset("c", "d").value();
  ASSERT_TRUE(closed.close());
  store.reset();
  // The store is gone, but `kept` can still write: no second writer.
  EXPECT_FALSE(another_process_can_lock(dir.path()));
  EXPECT_TRUE(open_store(dir.path())->read_only());
  ASSERT_TRUE(kept.write(1, bytes_of("x")));
  ASSERT_TRUE(kept.close());  // closing gives up its share
  EXPECT_TRUE(another_process_can_lock(dir.path()));

  // Releasing the store and the last handle (without a close) also frees it:
  // nothing the dataset holds keeps the store's registry alive.
  auto again = open_store(dir.path());
  // Wrapping the handle in std::optional lets the test destroy it with reset() without calling
  // close().
  std::optional<DatasetHandle> last = again->open_dataset("a", "b").value();
  again.reset();
  EXPECT_FALSE(another_process_can_lock(dir.path()));
  last.reset();
  EXPECT_TRUE(another_process_can_lock(dir.path()));
}

}  // namespace
}  // namespace kelvaran
