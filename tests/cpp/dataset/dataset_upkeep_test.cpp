#include <chrono>
#include <limits>

#include <gtest/gtest.h>

#include "dataset/meta.h"
#include "dataset/segment_options.h"
#include "dataset/state_file.h"
#include "queue/notify.h"
#include "segment/set.h"
#include "support/dataset_fixture.h"
#include "support/log_capture.h"
#include "util/clock.h"

namespace kelvaran {
namespace {

using testing::bytes_of;
using testing::DatasetEnv;
using testing::FakeQueueInner;
using testing::inspect_of;
using testing::small_options;
using testing::value_or_throw;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(DatasetUpkeepTest, FlushTakesOnlyItsOwnItemsAndChangesAnnounceAgain) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  const DataSetKey other("other", "raw");
  env.dirty->push(other, DirtyDataSegment{1});
  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  env.dirty->push(other, DirtyDataSegment{2});

  ASSERT_TRUE(ds.write(2, bytes_of("b")));
  ASSERT_TRUE(ds.flush());
  const auto left = env.dirty->take_all();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], (DirtyEntry{other, DirtyDataSegment{1}}));
  EXPECT_EQ(left[1], (DirtyEntry{other, DirtyDataSegment{2}}));

  // Flushed segments are clean again: the next change queues them anew.
  ASSERT_TRUE(ds.write(3, bytes_of("c")));
  const auto again = env.dirty->take_dataset(env.key);
  EXPECT_EQ(again.size(), 2u);  // its data segment and its index segment
}

// The background flush takes every announcement at once and then flushes
// dataset by dataset; an explicit flush in between must not find the queue
// empty and report success over segments it has not written.
TEST(DatasetUpkeepTest, FlushWritesSegmentsWhoseAnnouncementsAnotherFlushHolds) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  const auto in_flight = env.dirty->take_all();
  ASSERT_EQ(in_flight.size(), 2u);  // its data segment and its index segment

  ASSERT_TRUE(ds.flush());
  // Flushed, so clean: the next change announces both segments again.
  ASSERT_TRUE(ds.write(2, bytes_of("b")));
  EXPECT_EQ(env.dirty->take_dataset(env.key).size(), 2u);
}

TEST(DatasetUpkeepTest, FailedItemIsRequeuedAndTheRestStillFlush) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  auto inner = std::make_shared<FakeQueueInner>();
  ASSERT_TRUE(ds.attach_queue(inner, std::make_shared<QueueNotify>()));
  inner->fail_flush_group = Error::io_message("group state write failed");
  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  ASSERT_TRUE(ds.mark_queue_group_dirty("bad"));
  ASSERT_TRUE(ds.mark_queue_group_dirty("second"));

  auto flushed = ds.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "group state write failed");
  // Both groups were tried; the failed ones wait for the next flush.
  EXPECT_EQ(inner->flushed_groups, (std::vector<std::string>{"bad", "second"}));
  const auto requeued = env.dirty->take_dataset(env.key);
  EXPECT_EQ(requeued,
            (std::vector<DirtyItem>{DirtyConsumerGroup{"bad"}, DirtyConsumerGroup{"second"}}));
  for (const auto& item : requeued) env.dirty->push(env.key, item);

  inner->fail_flush_group.reset();
  ASSERT_TRUE(ds.flush());
  EXPECT_TRUE(env.dirty->take_all().empty());
}

TEST(DatasetUpkeepTest, FlushItemsSkipsSegmentsThatAreGone) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  ASSERT_TRUE(ds.flush_items(
      {DirtyDataSegment{123456789}, DirtyIndexSegment{-5}, DirtyConsumerGroup{"no queue"}}));
}

TEST(DatasetUpkeepTest, FlushWithoutDirtyQueueOnlyLogsAQueueFailure) {
  testing::LogCapture logs;
  DatasetEnv env;
  DatasetHandle ds = testing::value_or_throw(
      DatasetHandle::create(env.key, env.base(), small_options()), "create");
  DatasetContext ctx = env.context();
  ctx.dirty_queue = nullptr;
  DatasetEnv::install(ds, 7, ctx);
  auto inner = std::make_shared<FakeQueueInner>();
  inner->fail_flush_all = Error::io_message("disk gone");
  ASSERT_TRUE(ds.attach_queue(inner, std::make_shared<QueueNotify>()));
  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  ASSERT_TRUE(ds.flush());
  EXPECT_EQ(inner->flush_all_calls, 1);
  EXPECT_TRUE(logs.contains("[flush] queue state flush failed: "));
}

TEST(DatasetUpkeepTest, ReadOnlyFlushAndCloseTouchNothing) {
  DatasetEnv env;
  {
    DatasetHandle ds = env.create();
    ASSERT_TRUE(ds.write(1, bytes_of("a")));
    ASSERT_TRUE(ds.close());
  }
  const auto before = testing::value_or_throw(read_file(env.base() / "state"), "state");
  DatasetHandle ro = env.open(/*read_only=*/true);
  ASSERT_TRUE(ro.flush());
  EXPECT_EQ(ro.reclaim_expired().error().message(),
            "read-only dataset cannot reclaim expired segments");
  ASSERT_TRUE(ro.close());
  EXPECT_EQ(testing::value_or_throw(read_file(env.base() / "state"), "state"), before);
}

TEST(DatasetUpkeepTest, CloseIdleKeepsTheDatasetOpen) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  ASSERT_TRUE(ds.close_idle());
  const DatasetInspect in = inspect_of(ds);
  EXPECT_EQ(in.open_data_segments, 0u);
  EXPECT_EQ(in.open_index_segments, 0u);
  EXPECT_TRUE(env.close_hook->closed.empty());
  ASSERT_TRUE(ds.write(2, bytes_of("b")));
  EXPECT_EQ(testing::data_at(ds, 1), bytes_of("a"));
}

// The idle task may reach a handle just closed, by a drop, while a new
// dataset under the same key is already announcing its changes: the old
// handle must leave them alone, or the new segments are never flushed by
// the background again.
TEST(DatasetUpkeepTest, CloseIdleOfAClosedDatasetLeavesTheQueueAlone) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  ASSERT_TRUE(ds.close());
  env.dirty->push(env.key, DirtyDataSegment{0});
  EXPECT_TRUE(ds.close_idle());
  EXPECT_EQ(env.dirty->take_dataset(env.key), (std::vector<DirtyItem>{DirtyDataSegment{0}}));
}

TEST(DatasetUpkeepTest, CloseDetachesTheQueueAndTellsTheStoreLast) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  auto inner = std::make_shared<FakeQueueInner>();
  ASSERT_TRUE(ds.attach_queue(inner, std::make_shared<QueueNotify>()));
  inner->fail_close = Error::io_message("cannot write group state");
  EXPECT_FALSE(ds.close());
  EXPECT_TRUE(env.close_hook->closed.empty());  // a failed close stays open
  ASSERT_TRUE(ds.write(1, bytes_of("a")));

  ASSERT_TRUE(ds.close());
  EXPECT_EQ(env.close_hook->closed.size(), 1u);
  DatasetHandle reopened = env.open();
  EXPECT_EQ(testing::data_at(reopened, 1), bytes_of("a"));
}

TEST(DatasetUpkeepTest, ReclaimWithoutAWindowOrRecordsDoesNothing) {
  DatasetEnv env;
  DatasetHandle plain = env.create();
  ASSERT_TRUE(plain.write(1, bytes_of("a")));
  EXPECT_EQ(plain.reclaim_expired().value(), 0u);
  EXPECT_EQ(inspect_of(plain).open_data_segments, 1u);  // nothing was flushed or closed

  DatasetEnv legacy_env;
  DatasetOptions o = small_options();
  o.retention_window = 10;
  DatasetHandle legacy = legacy_env.create(o);
  EXPECT_EQ(legacy.reclaim_expired().value(), 0u);
  ASSERT_TRUE(legacy.close());
  auto state = DatasetStateFile::open_read_only(legacy_env.base());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->retention_floor(), DatasetStateFile::kNoRetentionFloor);
}

// Segments of 64 KiB: about sixty records of 1000 bytes each.
DatasetOptions small_segment_options() {
  DatasetOptions o = small_options();
  o.data_segment_size = 64u << 10;
  o.initial_data_segment_size = 64u << 10;
  return o;
}

// Timestamps in seconds, kept for 1000 of them.
DatasetOptions kept_1000_seconds(DatasetOptions o) {
  o.timestamp_units_per_second = 1;
  o.retention_window = 1000;
  return o;
}

TEST(DatasetUpkeepTest, ReclaimRemovesOldSegmentsAndFixesTheTotals) {
  DatasetEnv env;
  DatasetOptions o = small_segment_options();
  o.retention_window = 100;
  DatasetHandle ds = env.create(o);
  for (std::int64_t ts = 0; ts < 400; ++ts) ASSERT_TRUE(ds.write(ts, Bytes(1000, 1)));
  const DatasetInspect before = inspect_of(ds);
  EXPECT_EQ(before.total_record_count, 400u);
  const MonoTime access = ds.last_access();

  const std::uint64_t removed = ds.reclaim_expired().value();
  EXPECT_GT(removed, 0u);
  const DatasetInspect after = inspect_of(ds);
  EXPECT_EQ(after.data_segments + after.index_segments + removed,
            before.data_segments + before.index_segments);
  EXPECT_LT(after.total_record_count, 400u);
  EXPECT_GT(after.total_record_count, 100u);
  EXPECT_GT(*after.min_timestamp, 0);
  EXPECT_EQ(*after.max_timestamp, 399);
  EXPECT_EQ(ds.last_access(), access);  // a reclaim is not use
  EXPECT_EQ(ds.query_all(kMin, kMax).value().front().timestamp, 299);
}

// Once every data segment has expired, the files are gone but the totals
// still count them; segments made after a reopen must be counted anew.
TEST(DatasetUpkeepTest, TotalsStayRightWhenWritesFollowAReopenAfterEverySegmentExpired) {
  ManualClock clock;
  clock.set_wall(std::chrono::seconds(2000));
  ScopedClock scoped(clock);
  DatasetEnv env;
  const DatasetOptions o = kept_1000_seconds(small_segment_options());
  {
    DatasetHandle ds = env.create(o);
    for (std::int64_t ts = 1000; ts < 1200; ++ts) ASSERT_TRUE(ds.write(ts, Bytes(1000, 1)));
    clock.set_wall(std::chrono::seconds(10000));
    EXPECT_GT(ds.reclaim_expired().value(), 0u);
    const DatasetInspect emptied = inspect_of(ds);
    EXPECT_EQ(emptied.data_segments, 0u);
    EXPECT_EQ(emptied.total_record_count, 0u);
    ASSERT_TRUE(ds.close());
  }
  DatasetHandle ds = env.open();
  for (std::int64_t ts = 9500; ts < 9700; ++ts) ASSERT_TRUE(ds.write(ts, Bytes(1000, 2)));
  ASSERT_TRUE(ds.write(9600, Bytes(10, 3)));  // written anew: its old copy is invalid
  const DatasetInspect in = inspect_of(ds);
  EXPECT_GT(in.data_segments, 2u);
  EXPECT_EQ(in.total_record_count, 201u);
  EXPECT_EQ(in.total_invalid_record_count, 1u);
  EXPECT_EQ(ds.query_all(kMin, kMax).value().size(), 200u);
}

// Rewrites of old timestamps can fill the latest data segments on their own,
// so retention may remove them and keep an older one, already in the totals.
// That one is counted once, and takes no more records, also after a reopen.
TEST(DatasetUpkeepTest, TotalsStayRightWhenRetentionRemovesTheLatestDataSegments) {
  // Counted from the files, through a read-only segment set of the test's
  // own, apart from the dataset's totals.
  const auto records_in_files = [](DatasetHandle& d) {
    const DatasetMeta meta = DatasetMeta::read(d.base_dir() / DatasetHandle::kMetaFileName).value();
    const SegmentSet files =
        SegmentSet::open(d.base_dir(), data_segment_options(meta), /*read_only=*/true).value();
    std::uint64_t n = 0;
    for (const auto& [start, entry] : files.entries()) {
      n += collect_segment_stats(entry).record_count;
    }
    return n;
  };
  struct Case {
    int rewrite_rounds;
    std::uint32_t segments;  // before the reclaim
  };
  for (const Case c : {Case{1, 2}, Case{4, 3}}) {
    SCOPED_TRACE(c.rewrite_rounds);
    ManualClock clock;
    clock.set_wall(std::chrono::seconds(1100));
    ScopedClock scoped(clock);
    DatasetEnv env;
    {
      DatasetHandle ds = env.create(kept_1000_seconds(small_segment_options()));
      for (std::int64_t ts = 1000; ts < 1050; ++ts) ASSERT_TRUE(ds.write(ts, Bytes(1000, 1)));
      // Written anew at the end of the data: the first segment fills, the
      // later ones take only timestamps below the threshold.
      for (int round = 0; round < c.rewrite_rounds; ++round) {
        for (std::int64_t ts = 1000; ts < 1030; ++ts) ASSERT_TRUE(ds.write(ts, Bytes(1000, 2)));
      }
      ASSERT_EQ(inspect_of(ds).data_segments, c.segments);
      EXPECT_EQ(inspect_of(ds).total_record_count, records_in_files(ds));

      clock.set_wall(std::chrono::seconds(2040));  // the threshold is 1040
      EXPECT_EQ(ds.reclaim_expired().value(), c.segments - 1);
      const DatasetInspect after = inspect_of(ds);
      ASSERT_EQ(after.data_segments, 1u);
      EXPECT_EQ(after.total_record_count, records_in_files(ds));
      ASSERT_TRUE(ds.close());
    }
    DatasetHandle ds = env.open();
    for (std::int64_t ts = 1050; ts < 1053; ++ts) ASSERT_TRUE(ds.write(ts, bytes_of("x")));
    const DatasetInspect in = inspect_of(ds);
    EXPECT_EQ(in.data_segments, 2u) << "the counted segment takes no more records";
    EXPECT_EQ(in.total_record_count, records_in_files(ds));
    EXPECT_EQ(ds.query_all(1050, kMax).value().size(), 3u);
  }
}

TEST(DatasetUpkeepTest, ReclaimWithAUnitAdvancesTheFloorEvenWithNothingOld) {
  ManualClock clock;
  clock.set_wall(std::chrono::seconds(2000));
  ScopedClock scoped(clock);
  DatasetEnv env;
  DatasetHandle ds = env.create(kept_1000_seconds(small_options()));
  ASSERT_TRUE(ds.write(1500, bytes_of("a")));
  EXPECT_EQ(ds.reclaim_expired().value(), 0u);
  clock.set_wall(std::chrono::seconds(1200));
  // now − window is 200, the floor keeps the threshold at 1000.
  EXPECT_EQ(ds.write(999, bytes_of("b")).error().kind(), ErrorKind::Expired);
}

TEST(DatasetUpkeepTest, InspectTotalsAndRange) {
  DatasetEnv env;
  DatasetHandle ds = env.create(small_options(), 11);
  DatasetInspect empty = inspect_of(ds);
  EXPECT_FALSE(empty.min_timestamp);
  EXPECT_FALSE(empty.max_timestamp);
  EXPECT_FALSE(empty.latest_written_timestamp);
  EXPECT_EQ(empty.total_record_count, 0u);
  EXPECT_EQ(empty.pending_index_entries, 0u);
  EXPECT_EQ(empty.identifier, 11u);
  EXPECT_EQ(empty.name, "sensor");
  EXPECT_EQ(empty.base_dir, env.base().string());
  EXPECT_TRUE(empty.has_block_cache);
  EXPECT_TRUE(empty.has_journal);
  EXPECT_FALSE(empty.has_queue);

  ASSERT_TRUE(ds.write(5, bytes_of("abc")));
  ASSERT_TRUE(ds.write(9, bytes_of("de")));
  ASSERT_TRUE(ds.write(5, bytes_of("x")));  // the old copy is invalid
  auto inner = std::make_shared<FakeQueueInner>();
  inner->groups = 3;
  ASSERT_TRUE(ds.attach_queue(inner, std::make_shared<QueueNotify>()));
  const DatasetInspect in = inspect_of(ds);
  EXPECT_EQ(in.total_record_count, 3u);
  EXPECT_EQ(in.total_invalid_record_count, 1u);
  EXPECT_EQ(in.total_uncompressed_size, 3u + 2u + 1u + 3u * kRecordHeaderLen);
  EXPECT_EQ(in.min_timestamp, 5);
  EXPECT_EQ(in.max_timestamp, 9);
  EXPECT_EQ(in.latest_written_timestamp, 9);
  EXPECT_EQ(in.data_segments, 1u);
  EXPECT_EQ(in.open_data_segments, 1u);
  EXPECT_EQ(in.index_segments, 1u);
  EXPECT_EQ(in.queue_consumer_groups, 3u);
  EXPECT_TRUE(in.has_queue);
}

}  // namespace
}  // namespace kelvaran
