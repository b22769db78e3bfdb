/*
 * Exercises the dirty-item queue from both ends. Notifiers bound to a dataset key push entries
 * into a shared queue, and the flushing side drains that queue whole, by dataset, or grouped into
 * per-dataset batches. DirtyTracker sits in front of a notifier and announces its file at most
 * once per flush cycle. Its own notified flag decides this, not what is still queued. The test
 * peer poisons the queue's lock, after which every operation must raise InternalFault.
 */
#include "dataset/dirty_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvaran {

class DirtyQueueTestPeer {
 public:
  // Leaves the queue lock poisoned, as a fault while it was held would.
  static void poison(DirtyQueue& queue) {
    // The guard is still alive when internal_fault throws, which leaves the lock poisoned. The
    // catch swallows the fault so that only the poisoned state remains.
    try {
      auto g = queue.entries_.lock_or_fault();
      internal_fault("fault while holding the queue");
    } catch (const InternalFault&) {
    }
  }
};

namespace {

// Data segments print their start, index segments their start timestamp, and anything else is read
// as a consumer group; for example DirtyIndexSegment{-5} becomes "index:-5".
std::string describe(const DirtyItem& item) {
  if (auto* d = std::get_if<DirtyDataSegment>(&item)) return "data:" + std::to_string(d->start);
  if (auto* i = std::get_if<DirtyIndexSegment>(&item)) {
    return "index:" + std::to_string(i->start_timestamp);
  }
  return "group:" + std::get<DirtyConsumerGroup>(item).name;
}

std::vector<std::string> describe(const std::vector<DirtyItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(describe(item));
  return out;
}

// Prefixes each item with its key as name/type, for example "a/t data:0", so expectations can tell
// datasets apart.
std::vector<std::string> describe(const std::vector<DirtyEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.key.name() + "/" + e.key.dataset_type() + " " + describe(e.item));
  }
  return out;
}

using Strings = std::vector<std::string>;

// Members initialise in declaration order, so queue and both keys exist before the two notifiers
// are built from them; every test gets a fresh queue.
class DirtyQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<DirtyQueue> queue = std::make_shared<DirtyQueue>();
  DataSetKey a{"a", "t"};
  DataSetKey b{"b", "t"};
  DirtyNotifier notify_a = make_dirty_notifier(a, queue);
  DirtyNotifier notify_b = make_dirty_notifier(b, queue);
};

TEST_F(DirtyQueueTest, TakeAllReturnsEveryEntryInArrivalOrderAndEmptiesTheQueue) {
  notify_a.notify(DirtyDataSegment{0});
  notify_b.notify(DirtyIndexSegment{-5});
  notify_a.notify(DirtyConsumerGroup{"g"});
  // Entries from different datasets interleave exactly as notify was called, and draining leaves
  // the queue empty.
  EXPECT_EQ(describe(queue->take_all()), (Strings{"a/t data:0", "b/t index:-5", "a/t group:g"}));
  EXPECT_TRUE(queue->take_all().empty());
}

TEST_F(DirtyQueueTest, RepeatedNotificationsAreAllKeptForTheFlushingSideToSkip) {
  notify_a.notify(DirtyDataSegment{4096});
  notify_a.notify(DirtyDataSegment{4096});
  // The queue does no deduplication; identical entries both come out.
  EXPECT_EQ(describe(queue->take_all()), (Strings{"a/t data:4096", "a/t data:4096"}));
}

TEST_F(DirtyQueueTest, TakingOneDatasetLeavesTheOthersQueuedInTheirOrder) {
  notify_b.notify(DirtyDataSegment{1});
  notify_a.notify(DirtyDataSegment{0});
  notify_b.notify(DirtyIndexSegment{2});
  notify_a.notify(DirtyIndexSegment{7});
  notify_b.notify(DirtyConsumerGroup{"g"});

  // take_dataset returns bare items without their key and removes only a's entries.
  EXPECT_EQ(describe(queue->take_dataset(a)), (Strings{"data:0", "index:7"}));
  EXPECT_TRUE(queue->take_dataset(a).empty());
  // b's entries keep their relative order after a's are pulled out from between them.
  EXPECT_EQ(describe(queue->take_all()), (Strings{"b/t data:1", "b/t index:2", "b/t group:g"}));
}

TEST_F(DirtyQueueTest, KeysDifferingOnlyInTypeAreDifferentDatasets) {
  DataSetKey other_type{"a", "u"};
  // Here push is called directly, without a notifier; "a"/"u" must not match key a ("a"/"t").
  queue->push(other_type, DirtyDataSegment{0});
  notify_a.notify(DirtyDataSegment{0});
  EXPECT_EQ(describe(queue->take_dataset(a)), (Strings{"data:0"}));
  EXPECT_EQ(describe(queue->take_all()), (Strings{"a/u data:0"}));
}

TEST_F(DirtyQueueTest, GroupingKeepsQueueOrderWithinEachDatasetInOrderOfFirstAppearance) {
  notify_b.notify(DirtyIndexSegment{3});
  notify_a.notify(DirtyDataSegment{0});
  notify_b.notify(DirtyDataSegment{8});
  notify_a.notify(DirtyDataSegment{0});
  // Batches follow the order of each dataset's first entry: b first because index:3 arrived first.
  // Duplicates inside a batch are kept.
  auto batches = group_by_dataset(queue->take_all());
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].key, b);
  EXPECT_EQ(describe(batches[0].items), (Strings{"index:3", "data:8"}));
  EXPECT_EQ(batches[1].key, a);
  EXPECT_EQ(describe(batches[1].items), (Strings{"data:0", "data:0"}));
  EXPECT_TRUE(group_by_dataset({}).empty());
}

TEST_F(DirtyQueueTest, APoisonedQueueLockIsAnInternalFaultForEveryOperation) {
  notify_a.notify(DirtyDataSegment{0});
  // The notify before poisoning succeeded; every call after it must fail.
  DirtyQueueTestPeer::poison(*queue);
  EXPECT_THROW(notify_a.notify(DirtyDataSegment{1}), InternalFault);
  EXPECT_THROW(queue->take_all(), InternalFault);
  EXPECT_THROW(queue->take_dataset(a), InternalFault);
  // push is checked by hand so that the fault's message text can be compared as well.
  try {
    queue->push(a, DirtyDataSegment{2});
    FAIL() << "push on a poisoned queue returned";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "dirty-item queue lock poisoned");
  }
}

TEST(KeyedDirtyNotifier, KeepsTheQueueAliveAfterItsCreatorLetsGo) {
  auto queue = std::make_shared<DirtyQueue>();
  // The notifier holds its own shared reference, so dropping the creator's pointer leaves the
  // queue alive and reachable through queue().
  KeyedDirtyNotifier notifier(DataSetKey("a", "t"), queue);
  queue.reset();
  notifier.notify(DirtyDataSegment{0});
  EXPECT_EQ(describe(notifier.queue()->take_all()), (Strings{"a/t data:0"}));
}

// The announcing side: one entry per changed file per flush cycle.
class DirtyTrackerTest : public DirtyQueueTest {};

TEST_F(DirtyTrackerTest, ManyChangesBetweenFlushesAnnounceOnce) {
  DirtyTracker data(DirtyDataSegment{0});
  DirtyTracker index(DirtyIndexSegment{100});
  data.set_notifier(notify_a);
  index.set_notifier(notify_a);
  // Installing a notifier on a clean tracker queues nothing.
  EXPECT_TRUE(queue->take_all().empty()) << "a clean file announces nothing";
  for (int i = 0; i < 50; ++i) {
    data.mark_changed();
    index.mark_changed();
  }
  // After announcing, the tracker is notified yet still dirty; the next 49 changes add no entries.
  EXPECT_FALSE(data.is_clean());
  EXPECT_TRUE(data.is_notified());
  EXPECT_EQ(describe(queue->take_all()), (Strings{"a/t data:0", "a/t index:100"}));
}

TEST_F(DirtyTrackerTest, AFlushStartsANewCycleThatAnnouncesAgain) {
  DirtyTracker data(DirtyDataSegment{0});
  data.set_notifier(notify_a);
  data.mark_changed();
  EXPECT_EQ(queue->take_dataset(a).size(), 1u);

  // mark_flushed clears both dirty and notified without queueing anything, so the next change
  // announces again.
  data.mark_flushed();
  EXPECT_TRUE(data.is_clean());
  EXPECT_FALSE(data.is_notified());
  EXPECT_TRUE(queue->take_all().empty());

  data.mark_changed();
  data.mark_changed();
  EXPECT_EQ(describe(queue->take_all()), (Strings{"a/t data:0"}));
}

TEST_F(DirtyTrackerTest, TakingTheEntryWithoutFlushingDoesNotReannounce) {
  // The flag, not the queue, decides: a file whose entry was drained but whose
  // flush has not happened yet stays notified.
  DirtyTracker data(DirtyDataSegment{0});
  data.set_notifier(notify_a);
  data.mark_changed();
  queue->take_all();
  data.mark_changed();
  // The second change finds the flag still set and queues nothing, even though the queue was
  // drained.
  EXPECT_TRUE(queue->take_all().empty());
}

TEST_F(DirtyTrackerTest, InstallingANotifierAnnouncesAFileWithUnflushedChanges) {
  // Passing false makes the tracker start dirty, as if unflushed changes already existed.
  DirtyTracker fresh(DirtyDataSegment{8192}, /*clean=*/false);
  DirtyTracker changed_before(DirtyIndexSegment{-1});
  changed_before.mark_changed();  // no notifier yet: nothing to tell
  EXPECT_FALSE(changed_before.is_notified());

  // Installing a notifier on a dirty, unannounced tracker announces it at once, in installation
  // order.
  fresh.set_notifier(notify_a);
  changed_before.set_notifier(notify_a);
  EXPECT_EQ(describe(queue->take_all()), (Strings{"a/t data:8192", "a/t index:-1"}));

  // A second installation of an already announced file adds nothing.
  fresh.set_notifier(notify_a);
  EXPECT_TRUE(queue->take_all().empty());
}

TEST_F(DirtyTrackerTest, WithoutANotifierChangesAreTrackedButNeverQueued) {
  // A read-only store hands its datasets no queue.
  DirtyTracker data(DirtyDataSegment{0});
  data.mark_changed();
  EXPECT_FALSE(data.is_clean());
  EXPECT_FALSE(data.has_notifier());
  // Without a notifier, the clean/dirty cycle still works; only announcements are skipped.
  data.mark_flushed();
  EXPECT_TRUE(data.is_clean());
}

TEST_F(DirtyTrackerTest, AnnouncementsCarryTheirOwnDatasetsKey) {
  DirtyTracker in_a(DirtyDataSegment{0});
  DirtyTracker in_b(DirtyDataSegment{0});
  in_a.set_notifier(notify_a);
  in_b.set_notifier(notify_b);
  in_b.mark_changed();
  in_a.mark_changed();
  // Each tracker announces under its own notifier's key, not under the order of the calls.
  EXPECT_EQ(describe(queue->take_dataset(a)), (Strings{"data:0"}));
  EXPECT_EQ(describe(queue->take_dataset(b)), (Strings{"data:0"}));
}

}  // namespace
}  // namespace kelvaran
