// Pushers, pollers, ackers and background flushes on one dataset queue at
// once: every record reaches exactly one handle of each group.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dataset/queue_reads.h"
#include "support/dataset_queue_fixture.h"

namespace kelvaran {

// Holds a group's state mutex, to stop a handle's call where it waits for it.
class DatasetQueueTestPeer {
 public:
  static Mutex<ConsumerState>& state(DatasetQueueConsumer& c) { return c.group_->state; }
};

namespace {

using namespace std::chrono_literals;
using testing::QueueEnv;

TEST(DatasetQueueConcurrencyTest, EachRecordReachesOneHandlePerGroup) {
  constexpr int kPushers = 2;
  constexpr int kPerPusher = 400;
  constexpr int kTotal = kPushers * kPerPusher;
  constexpr int kPollersPerGroup = 3;
  const std::vector<std::string> groups = {"left", "right"};

  QueueEnv q;
  struct Group {
    std::mutex mutex;
    std::multiset<std::int64_t> delivered;
    std::vector<std::int64_t> to_ack;
    std::atomic<int> acked{0};
    std::atomic<int> polled{0};
  };
  std::vector<std::unique_ptr<Group>> state;
  for (std::size_t i = 0; i < groups.size(); ++i) state.push_back(std::make_unique<Group>());
  std::atomic<int> failures{0};
  // Never expire: a delivery must not come back while its ack is on the way.
  const ConsumerGroupConfig config = testing::group_config(0, 3);

  std::vector<std::thread> threads;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (int p = 0; p < kPollersPerGroup; ++p) {
      threads.emplace_back([&, g] {
        auto c = q.open(groups[g], config);
        Group& s = *state[g];
        while (s.polled.load() < kTotal) {
          auto r = c.poll(5ms);
          if (!r) {
            if (r.error().kind() == ErrorKind::PendingFull) continue;  // the ackers catch up
            ++failures;
            return;
          }
          if (!*r) continue;
          ++s.polled;
          std::lock_guard lock(s.mutex);
          s.delivered.insert((*r)->timestamp);
          s.to_ack.push_back((*r)->timestamp);
        }
      });
    }
    threads.emplace_back([&, g] {  // the group's acker, on a handle of its own
      auto c = q.open(groups[g], config);
      Group& s = *state[g];
      while (s.acked.load() < kTotal) {
        std::vector<std::int64_t> batch;
        {
          std::lock_guard lock(s.mutex);
          batch.swap(s.to_ack);
        }
        if (batch.empty()) std::this_thread::sleep_for(1ms);
        for (const std::int64_t ts : batch) {
          if (!c.ack(ts)) ++failures;
          ++s.acked;
        }
      }
    });
  }
  // The groups exist before the first push, so they see every record.
  while (testing::inspect_of(q.ds).queue_consumer_groups < groups.size()) {
    std::this_thread::sleep_for(1ms);
  }
  std::atomic<bool> pushing{true};
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&] {
      for (int i = 0; i < kPerPusher; ++i) {
        if (!q.queue.push(testing::bytes_of("payload"))) ++failures;
      }
    });
  }
  std::thread flusher([&] {
    while (pushing.load() || state[0]->acked.load() < kTotal || state[1]->acked.load() < kTotal) {
      if (!q.background_flush()) ++failures;
      std::this_thread::sleep_for(1ms);
      if (failures.load() > 0) return;
    }
  });
  for (auto& t : pushers) t.join();
  pushing = false;
  for (auto& t : threads) t.join();
  flusher.join();
  ASSERT_EQ(failures.load(), 0);

  for (std::size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE(groups[g]);
    const std::multiset<std::int64_t>& got = state[g]->delivered;
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kTotal));
    EXPECT_EQ(std::set<std::int64_t>(got.begin(), got.end()).size(),
              static_cast<std::size_t>(kTotal));
    auto c = q.open(groups[g], config);
    EXPECT_EQ(c.inspect()->processed_ts, kTotal);
    EXPECT_TRUE(c.inspect()->pending.empty());
  }
}

// A poll that got past its closed check just before the dataset closed waits
// for the dataset while the close runs; it must still report the queue
// closed, as a poll a moment later would, not the dataset's own error.
TEST(DatasetQueueConcurrencyTest, APollOvertakenByTheDatasetsCloseReportsTheQueueClosed) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    QueueEnv q;
    auto c = q.open("g");
    q.push_n(1);
    std::atomic<bool> started{false};
    Status first_error;
    std::thread poller([&] {
      for (;;) {
        auto r = c.try_poll();
        started = true;
        if (!r) {
          first_error = fail(r.error());
          return;
        }
        if (*r) (void)c.ack((*r)->timestamp);
      }
    });
    while (!started.load()) std::this_thread::yield();
    ASSERT_TRUE(q.ds.close());
    poller.join();
    ASSERT_FALSE(first_error);
    EXPECT_EQ(first_error.error().kind(), ErrorKind::QueueClosed)
        << first_error.error().to_string();
  }
}

// A poll that has passed its closed check and waits for the dataset while
// its group is closed must not deliver into the closed group's state: that
// delivery reaches no file, so the reopened group hands the record out again.
TEST(DatasetQueueConcurrencyTest, APollOvertakenByItsGroupsCloseReportsTheGroupClosed) {
  QueueEnv q;
  auto c = q.open("g");
  q.push_n(1);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    (void)q.ds.with_queue_reads([&](DatasetQueueReads&) -> Result<std::optional<Record>> {
      held = true;
      while (!release.load()) std::this_thread::yield();
      return std::nullopt;
    });
  });
  while (!held.load()) std::this_thread::yield();
  Result<std::optional<Record>> polled = std::optional<Record>();
  std::thread poller([&] { polled = c.try_poll(); });
  // Long enough for the poll to pass its closed check and wait for the
  // dataset; a poll that has not got there yet reports the close anyway.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.close());
  release = true;
  holder.join();
  poller.join();
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error().kind(), ErrorKind::QueueClosed) << polled.error().to_string();

  // The record is the reopened group's to deliver, once.
  auto again = q.open("g");
  EXPECT_EQ(testing::drain(again), (std::vector<std::int64_t>{1}));
}

// An acknowledgement that has passed its closed check and waits for the
// group's state while the group closes must not report success: the close
// has written the state for the last time, so the acknowledgement reaches no
// file and the reopened group hands the record out again.
TEST(DatasetQueueConcurrencyTest, AnAckOvertakenByItsGroupsCloseReportsTheGroupClosed) {
  QueueEnv q;
  auto c = q.open("g");
  q.push_n(1);
  auto polled = c.try_poll();
  ASSERT_TRUE(polled && *polled);
  Status acked;
  std::thread acker;
  std::thread closer;
  {
    auto held = DatasetQueueTestPeer::state(c).lock_ignoring_poison();
    acker = std::thread([&] { acked = c.ack(1); });
    // Long enough for the acknowledgement to pass its closed check and wait
    // for the state; one that has not got there yet reports the close anyway.
    std::this_thread::sleep_for(100ms);
    closer = std::thread([&] { EXPECT_TRUE(c.close()); });
    while (!c.closed()) std::this_thread::yield();
  }
  closer.join();
  acker.join();
  ASSERT_FALSE(acked.has_value());
  EXPECT_EQ(acked.error().kind(), ErrorKind::QueueClosed) << acked.error().to_string();

  // The record is the reopened group's to deliver, once.
  auto again = q.open("g");
  EXPECT_EQ(testing::drain(again), (std::vector<std::int64_t>{1}));
}

}  // namespace
}  // namespace kelvaran
