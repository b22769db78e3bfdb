// What a dataset queue's consumer group delivers and in which order:
// redeliveries before new records, expiry and the retry limit, records that
// disappear while pending, acknowledgement, the pending limit and what comes
// back after a restart.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/dataset_queue_fixture.h"
#include "util/clock.h"

namespace kelvaran {
namespace {

using testing::bytes_of;
using testing::drain;
using testing::group_config;
using testing::poll_ts;
using testing::QueueEnv;

// The watermark a group reports while nothing is processed yet; the tests expect it for a group
// opened on an empty queue and after acknowledgements that leave the front pending.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Lists the group's pending timestamps in the order inspect() reports them; the tests compare them
// with ascending vectors. inspect() must succeed, since value() is taken unchecked.
std::vector<std::int64_t> pending_of(DatasetQueueConsumer& c) {
  std::vector<std::int64_t> out;
  const ConsumerGroupInspect inspected = c.inspect().value();
  for (const PendingEntry& e : inspected.pending) out.push_back(e.timestamp);
  return out;
}

// Returns the retry count of the pending entry for ts. A missing entry is a non-fatal failure, and
// 0 comes back so the test can go on and report more.
std::uint8_t retries_of(DatasetQueueConsumer& c, std::int64_t ts) {
  const ConsumerGroupInspect inspected = c.inspect().value();
  for (const PendingEntry& e : inspected.pending) {
    if (e.timestamp == ts) return e.retry_count;
  }
  ADD_FAILURE() << "no pending entry " << ts;
  return 0;
}

// Members are built in declaration order, so installed_ is made from clock_ before q_ exists and
// is destroyed only after q_. Every timestamp the queue sees is then the manual clock's.
class DatasetQueuePollTest : public ::testing::Test {
 protected:
  // Expiry in these tests moves only with this call, never with wall time.
  void advance(int seconds) { clock_.advance(std::chrono::seconds(seconds)); }

  ManualClock clock_;
  ScopedClock installed_{clock_};
  QueueEnv q_;
};

TEST_F(DatasetQueuePollTest, PushReturnsConsecutiveTimestampsFromOne) {
  EXPECT_EQ(q_.push("a"), 1);
  EXPECT_EQ(q_.push("b"), 2);
  EXPECT_EQ(q_.push("c"), 3);
  auto c = q_.open("g");
  EXPECT_EQ(c.inspect()->processed_ts, 3);  // a new group starts at the latest
}

TEST_F(DatasetQueuePollTest, NewGroupReceivesOnlyWhatIsWrittenAfterIt) {
  auto early = q_.open("early");
  // The early group starts at the minimum, so the record written at 100 is still new to it. The
  // late group, opened after that write, starts at 100 and gets only 101.
  EXPECT_EQ(early.inspect()->processed_ts, kI64Min);
  ASSERT_TRUE(q_.ds.write(100, bytes_of("hundred")));
  auto late = q_.open("late");
  EXPECT_EQ(late.inspect()->processed_ts, 100);
  // The push follows the directly written 100, so it gets 101.
  q_.push("next");

  auto first = early.try_poll();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->timestamp, 100);
  EXPECT_EQ((*first)->data, bytes_of("hundred"));
  EXPECT_EQ(drain(early), (std::vector<std::int64_t>{101}));
  EXPECT_EQ(drain(late), (std::vector<std::int64_t>{101}));
}

TEST_F(DatasetQueuePollTest, EveryGroupGetsEveryRecordAndHandlesOfAGroupShareThem) {
  auto a1 = q_.open("a");
  auto a2 = q_.open("a");
  auto b = q_.open("b");
  q_.push_n(4);
  // a1 and a2 share group a, so each poll takes the group's next undelivered record; b keeps its
  // own position and sees all four.
  EXPECT_EQ(poll_ts(a1), 1);
  EXPECT_EQ(poll_ts(a2), 2);
  EXPECT_EQ(poll_ts(a1), 3);
  EXPECT_EQ(poll_ts(a2), 4);
  EXPECT_EQ(poll_ts(a1), std::nullopt);
  EXPECT_EQ(drain(b), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // Pending entries belong to the group, so a2 also lists the records a1 took.
  EXPECT_EQ(pending_of(a2), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(DatasetQueuePollTest, ExpiredDeliveriesComeBackBeforeNewRecords) {
  // Deliveries expire after 2 s with at most 3 retries. At t=2, 1 has run 2 s and goes out again
  // before the new 3. At t=3, 2 has run 2 s, while the redelivered 1 and 3 have run only 1 s.
  auto c = q_.open("g", group_config(2, 3));
  q_.push_n(2);
  EXPECT_EQ(poll_ts(c), 1);
  advance(1);
  EXPECT_EQ(poll_ts(c), 2);
  q_.push_n(1);
  advance(1);  // 1 has run 2 s, 2 has run 1 s
  EXPECT_EQ(poll_ts(c), 1);
  EXPECT_EQ(retries_of(c, 1), 1);
  EXPECT_EQ(poll_ts(c), 3);
  advance(1);
  EXPECT_EQ(poll_ts(c), 2);
  EXPECT_EQ(poll_ts(c), std::nullopt);
}

TEST_F(DatasetQueuePollTest, ExpiryFollowsTheGroupConfig) {
  struct Case {
    const char* name;
    std::uint16_t expire_seconds;
    int waited;
    bool redelivered;
  };
  // Expiry is inclusive: waiting exactly expire_seconds redelivers. An expiry of 0 never
  // redelivers, however long the wait.
  const Case cases[] = {
      {"expired exactly", 2, 2, true},
      {"not yet expired", 2, 1, false},
      {"zero never expires", 0, 100'000, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own queue, but the fixture clock keeps moving across cases; each case
    // measures only from its own poll.
    QueueEnv q;
    auto c = q.open("g", group_config(tc.expire_seconds, 3));
    q.push_n(1);
    ASSERT_EQ(poll_ts(c), 1);
    advance(tc.waited);
    EXPECT_EQ(poll_ts(c), tc.redelivered ? std::optional<std::int64_t>(1) : std::nullopt);
  }
}

TEST_F(DatasetQueuePollTest, NeverExpiringDeliveryComesBackAfterTheGroupIsReopened) {
  auto c = q_.open("g", group_config(0, 3));
  q_.push_n(1);
  ASSERT_EQ(poll_ts(c), 1);
  ASSERT_TRUE(c.close());
  // With no expiry, a delivery comes back only once the group is opened again, and that counts as
  // its first retry.
  auto again = q_.open("g", group_config(0, 3));
  EXPECT_EQ(poll_ts(again), 1);
  EXPECT_EQ(retries_of(again, 1), 1);
}

TEST_F(DatasetQueuePollTest, RetryLimitGivesUpAfterThatManyRedeliveries) {
  struct Case {
    const char* name;
    std::uint8_t max_retries;
    int deliveries;  // before the entry is given up; -1: never
  };
  // A limit of N allows N+1 deliveries: the first one plus N redeliveries. With no limit, 300
  // rounds pass 255, showing the uint8 count stays at its maximum while delivery goes on.
  const Case cases[] = {
      {"limit 3", 3, 4},
      {"limit 1", 1, 2},
      {"no limit", 0, -1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    QueueEnv q;
    auto c = q.open("g", group_config(1, tc.max_retries));
    q.push_n(1);
    const int rounds = tc.deliveries < 0 ? 300 : tc.deliveries;
    for (int i = 0; i < rounds; ++i) {
      ASSERT_EQ(poll_ts(c), 1) << "delivery " << i + 1;
      advance(1);
    }
    if (tc.deliveries < 0) {
      EXPECT_EQ(retries_of(c, 1), 255);  // saturated, still delivered
      EXPECT_EQ(poll_ts(c), 1);
      continue;
    }
    EXPECT_EQ(poll_ts(c), std::nullopt);
    EXPECT_EQ(c.inspect()->processed_ts, 1);  // given up counts as processed
    EXPECT_TRUE(pending_of(c).empty());
  }
}

// Acknowledging 2 alone leaves the watermark behind the unacknowledged 1. Once 1 is acknowledged,
// the watermark moves over 1 and 2 together, those entries leave pending, and 3 stays.
TEST_F(DatasetQueuePollTest, AcknowledgementAdvancesTheWatermarkOverADoneFront) {
  auto c = q_.open("g");
  q_.push_n(3);
  ASSERT_EQ(drain(c), (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(c.ack(2));
  EXPECT_EQ(c.inspect()->processed_ts, kI64Min);
  EXPECT_EQ(pending_of(c), (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(c.ack(2));  // again: no change, no error
  ASSERT_TRUE(c.ack(1));
  EXPECT_EQ(c.inspect()->processed_ts, 2);
  EXPECT_EQ(pending_of(c), (std::vector<std::int64_t>{3}));

  // 1 is already behind the watermark and 9 was never delivered; both are unknown to ack.
  for (const std::int64_t unknown : {std::int64_t{1}, std::int64_t{9}}) {
    const Status s = c.ack(unknown);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(s.error().message(), "pending entry for timestamp " + std::to_string(unknown));
  }
}

// The group holds at most 226 pending entries here. The 227th new record is refused with
// PendingFull, and the error names the state file and the count.
TEST_F(DatasetQueuePollTest, PendingFullStopsNewRecordsButNotRedeliveries) {
  auto c = q_.open("g", group_config(5, 3));
  q_.push_n(228);
  for (std::int64_t ts = 1; ts <= 226; ++ts) ASSERT_EQ(poll_ts(c), ts);
  auto full = c.try_poll();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::PendingFull);
  EXPECT_EQ(full.error().message(), q_.state_path("g").string() + " (226 entries)");
  EXPECT_EQ(pending_of(c).size(), 226u);  // the record was not delivered

  // After 5 s every entry has expired, and the redelivery of 1 goes out although pending is still
  // full.
  advance(5);
  EXPECT_EQ(poll_ts(c), 1);  // a due redelivery still goes out
  for (std::int64_t ts = 1; ts <= 226; ++ts) ASSERT_TRUE(c.ack(ts));
  EXPECT_EQ(drain(c), (std::vector<std::int64_t>{227, 228}));
}

// Acknowledging 1, 2, 4 and 6 moves the watermark to 2, because 3 is outstanding. After the
// restart only 3 and 5 come back, so the acknowledgements above the watermark were kept too.
TEST_F(DatasetQueuePollTest, ARestartRedeliversWhatWasNotAcknowledged) {
  struct Case {
    const char* name;
    bool close_dataset;  // else only the queue is closed and opened again
  };
  for (const Case tc : {Case{"queue reopened", false}, Case{"dataset reopened", true}}) {
    SCOPED_TRACE(tc.name);
    QueueEnv q;
    {
      auto c = q.open("g");
      q.push_n(6);
      ASSERT_EQ(drain(c), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
      // c leaves scope here without an explicit close call.
      for (const std::int64_t ts : {1, 2, 4, 6}) ASSERT_TRUE(c.ack(ts));
    }
    if (tc.close_dataset) {
      ASSERT_TRUE(q.ds.close());
      q.ds = q.env.open();
      q.queue = testing::value_or_throw(q.ds.open_queue(), "open_queue");
    } else {
      q.reopen_queue();
    }
    auto c = q.open("g");
    EXPECT_EQ(c.inspect()->processed_ts, 2);
    EXPECT_EQ(drain(c), (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(retries_of(c, 3), 1);  // a restart does not reset the count
    q.push_n(1);
    EXPECT_EQ(drain(c), (std::vector<std::int64_t>{7}));
  }
}

// Only background_flush runs here, so what the state file holds is written by that flush alone.
TEST_F(DatasetQueuePollTest, FlushedStateSurvivesWithoutAClose) {
  auto c = q_.open("g");
  q_.push_n(3);
  ASSERT_EQ(drain(c), (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(c.ack(1));
  ASSERT_TRUE(q_.background_flush());
  // What a process that ends here leaves: the file as last flushed.
  auto state = ConsumerState::open_or_create(q_.state_path("g"), 0);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->processed_ts(), 1);
  ASSERT_EQ(state->pending_entries().size(), 2u);
  EXPECT_EQ(state->pending_entries()[0].timestamp, 2);
  EXPECT_EQ(state->pending_entries()[0].start_time, 0);  // released at load
}

// After 1 s the deliveries of 1 and 2 are both due. 1's record is deleted, so it is dropped
// whatever the retry limit, and the watermark moves to 1. Acknowledging 2 then moves it over the
// already acknowledged 3.
TEST_F(DatasetQueuePollTest, ARecordGoneWhileItsRedeliveryIsDueIsGivenUp) {
  struct Case {
    const char* name;
    std::uint8_t max_retries;
  };
  for (const Case tc : {Case{"limit 3", 3}, Case{"no limit", 0}}) {
    SCOPED_TRACE(tc.name);
    QueueEnv q;
    auto c = q.open("g", group_config(1, tc.max_retries));
    q.push_n(3);
    ASSERT_EQ(drain(c), (std::vector<std::int64_t>{1, 2, 3}));
    ASSERT_TRUE(q.ds.delete_record(1));
    ASSERT_TRUE(c.ack(3));
    advance(1);
    // 1 is given up at once and the poll goes on with 2's redelivery.
    EXPECT_EQ(poll_ts(c), 2);
    EXPECT_EQ(pending_of(c), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(c.inspect()->processed_ts, 1);
    ASSERT_TRUE(c.ack(2));
    EXPECT_EQ(c.inspect()->processed_ts, 3);
  }
}

// With no expiry, 1 and 2 are never redelivered. The search for new records steps over them and
// over the deleted 3, 4 and 6. After the acks the watermark reaches 8, passing the deleted
// timestamps.
TEST_F(DatasetQueuePollTest, NewRecordSearchSkipsDeletedAndPendingEntries) {
  auto c = q_.open("g", group_config(0, 3));
  q_.push_n(8);
  ASSERT_EQ(poll_ts(c), 1);
  ASSERT_EQ(poll_ts(c), 2);
  for (const std::int64_t ts : {3, 4, 6}) ASSERT_TRUE(q_.ds.delete_record(ts));
  // The watermark stays at 0 behind the pending 1 and 2.
  EXPECT_EQ(drain(c), (std::vector<std::int64_t>{5, 7, 8}));
  for (const std::int64_t ts : {1, 2, 5, 7, 8}) ASSERT_TRUE(c.ack(ts));
  EXPECT_EQ(c.inspect()->processed_ts, 8);
}

TEST_F(DatasetQueuePollTest, ARecordFilledInBelowAPendingOneIsDeliveredAndStaysLoadable) {
  DatasetOptions options = testing::small_options();
  // With this option, writing 5 after 1 leaves 2 to 4 as fillers, so 3 can be written into the gap
  // later.
  options.index_continuous = 1;
  QueueEnv q(options);

  auto c = q.open("g");
  ASSERT_TRUE(q.ds.write(1, bytes_of("one")));
  ASSERT_TRUE(q.ds.write(5, bytes_of("five")));  // 2..4 are fillers
  EXPECT_EQ(drain(c), (std::vector<std::int64_t>{1, 5}));
  ASSERT_TRUE(q.ds.write(3, bytes_of("three")));
  // 3 sits below the pending 5, yet the group still delivers it as a new record.
  EXPECT_EQ(drain(c), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(pending_of(c), (std::vector<std::int64_t>{1, 3, 5}));
  ASSERT_TRUE(c.ack(5));
  ASSERT_TRUE(c.ack(1));
  EXPECT_EQ(c.inspect()->processed_ts, 1);  // 3 is still outstanding
  // After the reopen, 3 is handed out again: its pending entry survived, although it lies between
  // acknowledged 1 and 5.
  q.reopen_queue();
  auto again = q.open("g");
  EXPECT_EQ(drain(again), (std::vector<std::int64_t>{3}));
}

}  // namespace
}  // namespace kelvaran
