/*
 * Tests DatasetHandle through its life: the layout that create makes and the directories it
 * refuses, creates that fail without leaving a usable meta, opens without a meta, and reopening
 * after the latest record was deleted. It also checks what a closed or poisoned handle still
 * answers, reentry from a journal hook, block caching keyed by identifier, queue attach and
 * detach, and dirty queue-group items. DatasetEnv supplies the key, base directory, cache,
 * journal, close hook and dirty queue whose effects these checks read back. Messages name the
 * env's key as sensor/raw.
 */
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "queue/notify.h"
#include "support/dataset_fixture.h"
#include "support/os_limits.h"
#include "util/fault.h"

namespace kelvaran {
namespace {

using testing::bytes_of;
using testing::DatasetEnv;
using testing::FakeQueueInner;
using testing::small_options;
namespace fs = std::filesystem;

// A failed read throws through value_or_throw, so a missing file fails the test at once.
Bytes file_bytes(const Path& p) { return testing::value_or_throw(read_file(p), "read_file"); }

TEST(DatasetLifecycleTest, CreateLaysOutTheDirectoryAndRefusesAnExistingOne) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  for (const char* name : {"meta", "state", "data", "index"}) {
    EXPECT_TRUE(fs::exists(env.base() / name)) << name;
  }
  const Bytes meta_before = file_bytes(env.base() / "meta");

  // A second create on a base that has a meta fails with AlreadyExists and leaves the meta
  // unchanged byte for byte.
  auto again = DatasetHandle::create(env.key, env.base(), small_options());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().message(), "dataset already exists at " + env.base().string());
  EXPECT_EQ(file_bytes(env.base() / "meta"), meta_before);

  DatasetOptions bad = small_options();
  // An initial data segment one byte larger than the full segment size is invalid. Create refuses
  // it before making the base directory at all.
  bad.initial_data_segment_size = bad.data_segment_size + 1;
  DatasetEnv other;
  auto invalid = DatasetHandle::create(other.key, other.base(), bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::InvalidData);
  EXPECT_FALSE(fs::exists(other.base()));
}

TEST(DatasetLifecycleTest, CreateNeverReusesSegmentFilesLeftWithoutMeta) {
  DatasetEnv env;
  {
    DatasetHandle ds = env.create();
    ASSERT_TRUE(ds.write(1, bytes_of("old")));
    ASSERT_TRUE(ds.close());
  }
  fs::remove(env.base() / "meta");
  // The write before close left at least one segment file in data, and the first one found is kept
  // to compare afterwards.
  const Path segment = fs::directory_iterator(env.base() / "data")->path();
  const Bytes before = file_bytes(segment);

  // With only the meta gone, create still refuses the directory, leaves the segment as it was and
  // writes no new meta.
  auto created = DatasetHandle::create(env.key, env.base(), small_options());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(file_bytes(segment), before);
  EXPECT_FALSE(fs::exists(env.base() / "meta"));
}

// A disk that fills while the meta file is written must not leave a torn
// meta behind: it would make the dataset exist for a later create and be
// unreadable for every open.
TEST(DatasetLifecycleTest, CreateThatFailsWritingMetaLeavesNoMetaBehind) {
  DatasetEnv env;
  {
    // A 50-byte file size limit cannot hold a meta, which is 101 bytes once written (checked at
    // the end of this test), so create fails with Io while the limit holds.
    testing::ScopedFileSizeLimit full_disk(50);
    auto failed = DatasetHandle::create(env.key, env.base(), small_options());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  }
  EXPECT_FALSE(fs::exists(env.base() / "meta"));
  // Neither the meta nor its temporary file survives the failure, so a later create is not
  // refused.
  EXPECT_FALSE(fs::exists(env.base() / "meta.tmp"));

  DatasetHandle ds = env.create();
  ASSERT_TRUE(ds.write(1, bytes_of("x")));
  ASSERT_TRUE(ds.close());
  EXPECT_EQ(file_bytes(env.base() / "meta").size(), 101u);
}

TEST(DatasetLifecycleTest, StaleStateFileOfALostDatasetIsReplaced) {
  DatasetEnv env;
  {
    DatasetHandle ds = env.create();
    ASSERT_TRUE(ds.write(5, bytes_of("x")));
    ASSERT_TRUE(ds.close());
  }
  // The files are gone but the statistics stayed behind.
  fs::remove(env.base() / "meta");
  fs::remove_all(env.base() / "data");
  fs::remove_all(env.base() / "index");

  DatasetHandle fresh = env.create();
  const DatasetInspect in = testing::inspect_of(fresh);
  EXPECT_EQ(in.total_record_count, 0u);
  EXPECT_FALSE(in.min_timestamp);
  EXPECT_FALSE(in.max_timestamp);
}

TEST(DatasetLifecycleTest, OpenWithoutMetaNamesTheMetaPath) {
  DatasetEnv env;
  fs::create_directories(env.base());
  // Both open modes fail the same way and name the meta path they looked for.
  for (bool read_only : {false, true}) {
    auto opened = read_only ? DatasetHandle::open_read_only(env.base(), env.key)
                            : DatasetHandle::open_writable(env.base(), env.key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(opened.error().message(),
              "dataset meta not found at " + (env.base() / "meta").string());
  }
}

TEST(DatasetLifecycleTest, ReopenTakesTheLastEntryEvenWhenDeletedAsLatest) {
  DatasetEnv env;
  {
    DatasetHandle ds = env.create();
    for (std::int64_t ts : {1, 2, 3}) ASSERT_TRUE(ds.write(ts, bytes_of("r")));
    ASSERT_TRUE(ds.delete_record(3));
    ASSERT_TRUE(ds.close());
  }
  DatasetHandle ds = env.open();
  // Reopening takes 3 as latest from the last entry even though it is deleted, and reading 3 gives
  // an empty optional rather than an error.
  EXPECT_EQ(ds.latest_timestamp(), 3);
  EXPECT_EQ(testing::data_at(ds, 2), bytes_of("r"));
  EXPECT_FALSE(*ds.read(3));
  // A write at the deleted latest timestamp gives it a real entry again.
  ASSERT_TRUE(ds.write(3, bytes_of("again")));
  EXPECT_EQ(testing::data_at(ds, 3), bytes_of("again"));
}

TEST(DatasetLifecycleTest, ClosedDatasetRefusesButItsGettersAnswer) {
  DatasetEnv env;
  // The second argument is the identifier; the closed handle's getter still returns it.
  DatasetHandle ds = env.create(small_options(), 42);
  ASSERT_TRUE(ds.write(10, bytes_of("a")));
  ASSERT_TRUE(ds.close());
  EXPECT_EQ(ds.identifier(), 42u);
  EXPECT_EQ(ds.latest_timestamp(), 10);
  EXPECT_EQ(ds.base_dir(), env.base());
  EXPECT_EQ(ds.queue_dir(), env.base() / "queue");

  const std::string closed = "dataset sensor/raw is closed";
  EXPECT_EQ(ds.read(10).error().message(), closed);
  EXPECT_EQ(ds.write(11, bytes_of("b")).error().message(), closed);
  EXPECT_EQ(ds.query(0, 100).error().message(), closed);
  EXPECT_EQ(ds.flush().error().message(), closed);
  EXPECT_EQ(ds.inspect().error().message(), closed);

  // Closing again only tells the store again.
  ASSERT_TRUE(ds.close());
  // The close hook records each close call, so closing twice leaves two entries, both for this
  // key.
  ASSERT_EQ(env.close_hook->closed.size(), 2u);
  EXPECT_EQ(env.close_hook->closed[0], env.key);
}

TEST(DatasetLifecycleTest, ReenteringTheDatasetFromAHookFailsInsteadOfHanging) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  std::optional<Error> inner_error;
  std::uint64_t inner_identifier = 99;
  // The hook runs inside write while the dataset mutex is held. A read from there fails with
  // InvalidData instead of waiting on the mutex, and the identifier getter returns its fallback of
  // 0.
  env.journal->inside = [&] {
    auto r = ds.read(1);
    if (!r) inner_error = r.error();
    inner_identifier = ds.identifier();
  };
  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  ASSERT_TRUE(inner_error);
  EXPECT_EQ(inner_error->kind(), ErrorKind::InvalidData);
  EXPECT_EQ(inner_error->message(), "dataset mutex is already held by this thread");
  EXPECT_EQ(inner_identifier, 0u);  // a getter falls back instead
  env.journal->inside = nullptr;
  EXPECT_EQ(testing::data_at(ds, 1), bytes_of("a"));
}

TEST(DatasetLifecycleTest, PoisonedMutexFailsOperationsAndGettersFallBack) {
  DatasetEnv env;
  DatasetOptions o = small_options();
  o.retention_window = 100;
  o.enable_journal = true;
  DatasetHandle ds = env.create(o, 5);
  // The fault is thrown while write holds the mutex, which leaves the mutex poisoned. Every later
  // operation then fails with "dataset mutex poisoned", and each getter returns its fallback.
  env.journal->inside = [] { internal_fault("journal broke"); };
  EXPECT_THROW((void)ds.write(1, bytes_of("a")), InternalFault);
  env.journal->inside = nullptr;

  auto read = ds.read(1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "dataset mutex poisoned");
  EXPECT_EQ(ds.close().error().message(), "dataset mutex poisoned");
  EXPECT_EQ(ds.flush_items({}).error().message(), "dataset mutex poisoned");
  EXPECT_EQ(ds.identifier(), 0u);
  EXPECT_FALSE(ds.latest_timestamp());
  EXPECT_EQ(ds.base_dir(), Path());
  EXPECT_FALSE(ds.enable_journal());
  EXPECT_EQ(ds.retention_window(), 0u);
  // The time is taken before the call, so a last_access that falls back to the current time still
  // passes the check.
  const auto before = mono_now();
  EXPECT_GE(ds.last_access(), before);
}

TEST(DatasetLifecycleTest, CacheIsUnusedUntilTheDatasetHasAnIdentifier) {
  DatasetEnv env;
  // A record this large is a sealed block of its own: reads decode it.
  const Bytes big = testing::sealed_record();
  DatasetHandle ds = testing::value_or_throw(
      DatasetHandle::create(env.key, env.base(), small_options()), "create");
  // Installed with identifier 0, the read decodes the sealed block but caches nothing. After
  // set_identifier(3) the same read leaves one cache entry.
  DatasetEnv::install(ds, 0, env.context());
  ASSERT_TRUE(ds.write(1, big));
  EXPECT_EQ(testing::data_at(ds, 1), big);
  EXPECT_EQ(env.cache->entry_count(), 0u);

  ASSERT_TRUE(ds.set_identifier(3));
  EXPECT_EQ(testing::data_at(ds, 1), big);
  EXPECT_EQ(env.cache->entry_count(), 1u);
  ASSERT_TRUE(ds.close());
  EXPECT_EQ(env.cache->entry_count(), 0u);  // close drops the dataset's blocks
}

TEST(DatasetLifecycleTest, QueueAttachmentIsExclusiveAndDetaches) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  auto inner = std::make_shared<FakeQueueInner>();
  auto notify = std::make_shared<QueueNotify>();
  ASSERT_TRUE(ds.attach_queue(inner, notify));
  // A second attach fails with QueueAlreadyOpen while the first queue stays attached.
  auto second = ds.attach_queue(std::make_shared<FakeQueueInner>(), notify);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::QueueAlreadyOpen);
  EXPECT_EQ(second.error().message(), "queue already open for dataset sensor");
  EXPECT_TRUE(testing::inspect_of(ds).has_queue);

  ASSERT_TRUE(ds.close_queue());
  EXPECT_EQ(inner->close_calls, 1);
  EXPECT_FALSE(testing::inspect_of(ds).has_queue);
  // The detach calls the queue's close once and sets the signal once. take_signal clears it, and a
  // write after the detach does not set it again.
  EXPECT_TRUE(notify->take_signal());  // the detach wakes the queue's pollers
  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  EXPECT_FALSE(notify->take_signal());  // released: no longer signalled
  ASSERT_TRUE(ds.attach_queue(std::make_shared<FakeQueueInner>(), notify));
}

TEST(DatasetLifecycleTest, FailedQueueDetachKeepsSignallingTheQueue) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  auto inner = std::make_shared<FakeQueueInner>();
  // Here the queue's close fails, yet close_queue still detaches it. The signal is set afterwards,
  // and a second close_queue finds no queue and does not call close again.
  inner->fail_close = Error::io_message("group state write failed");
  auto notify = std::make_shared<QueueNotify>();
  ASSERT_TRUE(ds.attach_queue(inner, notify));
  EXPECT_FALSE(ds.close_queue());
  EXPECT_FALSE(testing::inspect_of(ds).has_queue);
  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  EXPECT_TRUE(notify->take_signal());
  // Detached already: the next close finds no queue.
  ASSERT_TRUE(ds.close_queue());
  EXPECT_EQ(inner->close_calls, 1);
}

TEST(DatasetLifecycleTest, ReadOnlyDatasetRefusesAQueue) {
  DatasetEnv env;
  { ASSERT_TRUE(env.create().close()); }
  DatasetHandle ro = env.open(/*read_only=*/true);
  ASSERT_TRUE(ro.close());
  // The read-only refusal comes before the closed check.
  auto attached =
      ro.attach_queue(std::make_shared<FakeQueueInner>(), std::make_shared<QueueNotify>());
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().message(), "read-only dataset cannot open queue");
}

TEST(DatasetLifecycleTest, QueueGroupDirtyItemsGoToTheDirtyQueue) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  // A writable handle sends one DirtyConsumerGroup item for the group to the dirty queue under its
  // key. A read-only handle accepts the same call and sends nothing.
  ASSERT_TRUE(ds.mark_queue_group_dirty("workers"));
  const auto items = env.dirty->take_dataset(env.key);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], DirtyItem(DirtyConsumerGroup{"workers"}));

  { ASSERT_TRUE(ds.close()); }
  DatasetHandle ro = env.open(/*read_only=*/true);
  ASSERT_TRUE(ro.mark_queue_group_dirty("workers"));  // no dirty queue: nothing
  EXPECT_TRUE(env.dirty->take_all().empty());
}

}  // namespace
}  // namespace kelvaran
