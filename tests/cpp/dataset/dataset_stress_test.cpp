// Writers, cursors, flushes, idle closes and reclaims on one dataset at
// once. Run under ThreadSanitizer too (suites named *ConcurrencyTest).
#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "queue/notify.h"
#include "support/dataset_fixture.h"

namespace kelvaran {
namespace {

using testing::bytes_of;
using testing::DatasetEnv;
using testing::small_options;

// Stress-tests one dataset with two writers, two cursors (forward and reverse) and an upkeep
// thread that cycles flush, flush_items, close_idle and reclaim_expired, all running until both
// writers finish. Each writer claims a timestamp with an empty write_next and then rewrites it
// with its payload. Afterwards every record must carry its payload, each of the 3000 new records
// must have fired exactly one wake, and the data must survive a close and reopen. The second test
// races close against a reader twenty times.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Gives a timestamp a fixed payload that readers and the final check can rebuild: 64 + ts % 200
// bytes seeded by ts, so ts 250 gets 114 bytes.
Bytes payload_for(std::int64_t ts) {
  Bytes b = testing::noise(64 + static_cast<std::size_t>(ts % 200), static_cast<std::uint32_t>(ts));
  return b;
}

TEST(DatasetConcurrencyTest, WritersCursorsFlushesAndClosesOnOneDataset) {
  DatasetEnv env;
  DatasetOptions o = small_options();
  o.data_segment_size = 256u << 10;
  o.initial_data_segment_size = 16u << 10;
  o.retention_window = std::uint64_t{1} << 40;  // reclaims run, remove nothing
  DatasetHandle ds = env.create(o);
  auto notify = std::make_shared<QueueNotify>();
  ASSERT_TRUE(ds.attach_queue(std::make_shared<testing::FakeQueueInner>(), notify));
  auto slot = std::make_shared<CallbackSlot>(QueueKind::Dataset);
  ASSERT_TRUE(register_callback_slot(*notify, slot));
  std::atomic<int> wakes{0};
  // Only write_next adds a record, so the count must reach 2 × 1500 = 3000 at the end; the payload
  // rewrites must not wake.
  ASSERT_TRUE(slot->set(make_wake_callback([&] {
    // Runs on each writer after its unlock: reading back is allowed.
    if (ds.read_latest()) wakes.fetch_add(1, std::memory_order_relaxed);
  })));

  constexpr int kWriters = 2;
  constexpr int kPerWriter = 1500;
  std::atomic<int> writers_left{kWriters};
  std::atomic<bool> failed{false};
  std::mutex written_mutex;
  std::set<std::int64_t> written;
  auto note_failure = [&](const Error& e, const char* what) {
    failed.store(true);
    ADD_FAILURE() << what << ": " << e.to_string();
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      // Stops early once any thread has recorded a failure, so a broken run does not keep going.
      for (int i = 0; i < kPerWriter && !failed.load(); ++i) {
        auto ts = ds.write_next(Bytes());
        if (!ts) return note_failure(ts.error(), "write_next");
        // Correct it at once (usually in place, else written anew).
        if (auto s = ds.write(*ts, payload_for(*ts)); !s) return note_failure(s.error(), "write");
        // The set collapses any timestamp handed out twice, which would make the size check at the
        // end fail.
        std::lock_guard lock(written_mutex);
        written.insert(*ts);
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      while (writers_left.load() > 0 && !failed.load()) {
        auto cursor = ds.query(kMin, kMax);
        if (!cursor) return note_failure(cursor.error(), "query");
        // Reader 1 walks newest first, so its timestamps must strictly fall; reader 0's must
        // strictly rise.
        if (r == 1) cursor->reverse();
        std::optional<std::int64_t> previous;
        while (true) {
          auto rec = cursor->next_record();
          if (!rec) return note_failure(rec.error(), "next_record");
          // An empty optional means the cursor has run past the last record.
          if (!*rec) break;
          const std::int64_t ts = (*rec)->timestamp;
          if (previous) {
            EXPECT_TRUE(r == 0 ? ts > *previous : ts < *previous);
          }
          previous = ts;
          // Empty data: read between the two writes of one record.
          if (!(*rec)->data.empty()) {
            EXPECT_EQ((*rec)->data, payload_for(ts));
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    int round = 0;
    while (writers_left.load() > 0 && !failed.load()) {
      Status s;
      // Rotates through the four upkeep calls so that each runs between writes.
      switch (round++ % 4) {
        case 0: s = ds.flush(); break;
        // Hands flush_items only this dataset's pending announcements, taken from the shared dirty
        // queue.
        case 1: s = ds.flush_items(env.dirty->take_dataset(env.key)); break;
        case 2: s = ds.close_idle(); break;
        default:
          // A reclaim yields a count, so only its error is turned into a status.
          if (auto n = ds.reclaim_expired(); !n) s = fail(n.error());
          break;
      }
      if (!s) return note_failure(s.error(), "upkeep");
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed.load());

  ASSERT_EQ(written.size(), std::size_t{kWriters * kPerWriter});
  // All threads are joined, so this sees every write.
  const auto all = ds.query_all(kMin, kMax).value();
  ASSERT_EQ(all.size(), written.size());
  for (const Record& rec : all) ASSERT_EQ(rec.data, payload_for(rec.timestamp));
  EXPECT_EQ(wakes.load(), kWriters * kPerWriter);

  // A cursor left mid-walk fails once the dataset is closed.
  auto cursor = ds.query(kMin, kMax);
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(cursor->next_record());
  ASSERT_TRUE(ds.close());
  // The close above ends the walk that was still open.
  EXPECT_FALSE(cursor->next_record());
  DatasetHandle reopened = env.open();
  // A fresh handle finding every record shows that the writes were persisted.
  EXPECT_EQ(reopened.query_all(kMin, kMax).value().size(), written.size());
}

TEST(DatasetConcurrencyTest, CloseRacingWithReadersNeverRemapsAClosedDataset) {
  for (int round = 0; round < 20; ++round) {
    DatasetEnv env;
    DatasetHandle ds = env.create();
    for (std::int64_t ts = 0; ts < 200; ++ts) ASSERT_TRUE(ds.write(ts, bytes_of("r")));
    std::atomic<bool> go{false};
    std::thread reader([&] {
      while (!go.load()) std::this_thread::yield();
      auto cursor = ds.query(kMin, kMax);
      // Close may win the race before the query starts.
      if (!cursor) return;  // closed already
      while (true) {
        auto rec = cursor->next_record();
        if (!rec) {
          EXPECT_EQ(rec.error().message(), "dataset sensor/raw is closed");
          return;
        }
        // The walk reached its end before close took effect.
        if (!*rec) return;
      }
    });
    go.store(true);
    ASSERT_TRUE(ds.close());
    reader.join();
  }
}

}  // namespace
}  // namespace kelvaran
