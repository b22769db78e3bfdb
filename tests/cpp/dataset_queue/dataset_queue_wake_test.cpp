// Waiting for new data: blocking polls woken by pushes and closes, and the
// wake callbacks a push runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/dataset_queue_fixture.h"

namespace kelvaran {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::group_config;
using testing::poll_ts;
using testing::QueueEnv;

TEST(DatasetQueueWakeTest, ABlockingPollReturnsARecordPushedDuringTheWait) {
  QueueEnv q;
  auto c = q.open("g");
  std::thread pusher([&] {
    std::this_thread::sleep_for(20ms);
    (void)q.queue.push(bytes_of("late"));
  });
  auto got = c.poll(60s);
  pusher.join();
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->timestamp, 1);
  EXPECT_EQ((*got)->data, bytes_of("late"));
}

TEST(DatasetQueueWakeTest, APollWithNothingToDeliverReturnsNothingAtItsDeadline) {
  QueueEnv q;
  auto c = q.open("g");
  for (const auto timeout : {0ms, 5ms}) {
    auto got = c.poll(timeout);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  // A signal left by a write with nobody waiting is taken by the next poll.
  ASSERT_TRUE(q.ds.write(1, bytes_of("a")));
  auto got = c.poll(0ms);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->timestamp, 1);
}

TEST(DatasetQueueWakeTest, WaitingPollersReturnQueueClosedWhenTheyAreClosed) {
  struct Case {
    const char* name;
    bool whole_queue;  // else one handle closes the group
  };
  for (const Case tc : {Case{"queue closed", true}, Case{"group closed", false}}) {
    SCOPED_TRACE(tc.name);
    QueueEnv q;
    auto waiting = q.open("g");
    auto closer = q.open("g");
    Status polled;
    std::thread poller([&] { polled = testing::status_of(waiting.poll(60s)); });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tc.whole_queue ? q.queue.close() : closer.close());
    poller.join();
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().kind(), ErrorKind::QueueClosed);
    EXPECT_EQ(polled.error().message(), "queue consumer is closed");
  }
}

// A close signals once or twice, and one signal's flag goes to one poller;
// every other poller it woke must still see the close rather than sleep on
// to its deadline.
TEST(DatasetQueueWakeTest, ACloseReturnsEveryWaitingPoller) {
  struct Case {
    const char* name;
    bool whole_queue;  // else one more handle closes the group
  };
  for (const Case tc : {Case{"group closed", false}, Case{"queue closed", true}}) {
    SCOPED_TRACE(tc.name);
    QueueEnv q;
    std::vector<DatasetQueueConsumer> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(q.open("g"));
    auto closer = q.open("g");
    std::vector<std::future<Status>> polls;
    for (DatasetQueueConsumer& c : waiting) {
      polls.push_back(
          std::async(std::launch::async, [&c] { return testing::status_of(c.poll(1h)); }));
    }
    while (q.queue.notify()->waiting_pollers() < waiting.size()) std::this_thread::yield();
    ASSERT_TRUE(tc.whole_queue ? q.queue.close() : closer.close());
    for (std::future<Status>& p : polls) {
      EXPECT_EQ(p.wait_for(30s), std::future_status::ready) << "a poller slept through the close";
      // A poller left waiting is let go by later signals.
      while (p.wait_for(0s) != std::future_status::ready) (void)q.queue.notify()->notify_all();
      const Status polled = p.get();
      ASSERT_FALSE(polled);
      EXPECT_EQ(polled.error().kind(), ErrorKind::QueueClosed);
    }
  }
}

TEST(DatasetQueueWakeTest, ClosingTheDatasetWakesWaitingPollers) {
  QueueEnv q;
  auto waiting = q.open("g");
  Status polled;
  const auto start = std::chrono::steady_clock::now();
  std::thread poller([&] { polled = testing::status_of(waiting.poll(60s)); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(q.ds.close());
  poller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().kind(), ErrorKind::QueueClosed);
}

TEST(DatasetQueueWakeTest, CallbacksRunOnThePushingThreadAfterTheDatasetIsUnlocked) {
  QueueEnv q;
  auto c = q.open("g");
  std::atomic<int> calls{0};
  std::optional<std::int64_t> latest_seen;
  std::thread::id ran_on;
  ASSERT_TRUE(c.poll_callback(make_wake_callback([&] {
    ++calls;
    ran_on = std::this_thread::get_id();
    // The getter answers nothing while this thread holds the dataset.
    latest_seen = q.ds.latest_timestamp();
  })));
  EXPECT_EQ(q.push("a"), 1);
  EXPECT_EQ(calls.load(), 1);  // before push returned
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(latest_seen, 1);
  // A plain write signals too; an older timestamp does not.
  ASSERT_TRUE(q.ds.write(5, bytes_of("b")));
  ASSERT_TRUE(q.ds.write(5, bytes_of("c")));
  EXPECT_EQ(calls.load(), 2);
}

TEST(DatasetQueueWakeTest, ACallbackStaysUntilClearedOrItsGroupCloses) {
  QueueEnv q;
  std::atomic<int> calls{0};
  auto counting = make_wake_callback([&] { ++calls; });
  {
    auto c = q.open("g");
    ASSERT_TRUE(c.poll_callback(counting));
    const Status twice = c.poll_callback(counting);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "queue poll callback is already registered");
    ASSERT_TRUE(c.poll_callback(std::nullopt));
    ASSERT_TRUE(c.poll_callback(std::nullopt));  // clearing an empty slot
    ASSERT_TRUE(c.poll_callback(counting));
  }
  auto other = q.open("g");
  q.push_n(1);
  EXPECT_EQ(calls.load(), 1);  // its handle is gone; the group keeps it
  ASSERT_TRUE(other.close());
  auto reopened = q.open("g");
  q.push_n(1);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace kelvaran
