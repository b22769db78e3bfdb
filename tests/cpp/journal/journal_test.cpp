// The store journal: its three modes, appends through the dataset hook and
// the change records they leave, the shared queue slot, wake callbacks and
// flushing.
#include "journal/journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dataset/handle.h"
#include "dataset_queue/dataset_queue.h"
#include "support/dataset_fixture.h"
#include "support/journal_peer.h"
#include "support/temp_dir.h"

namespace kelvaran {

namespace testing {
namespace {

namespace fs = std::filesystem;

// Log options shared by every journal opened in these tests; no test checks segment sizes or
// compression, only that opening succeeds.
constexpr JournalLogOptions kOptions{.max_segment_size = 1 << 20,
                                     .initial_segment_size = 4096,
                                     .compress_level = 3,
                                     .compress_type = 0};
constexpr ConsumerGroupConfig kConfig{};

// Turns any result into a comparable string: "<success>" on success, otherwise the error text, so
// EXPECT_EQ against an expected message fails readably and never calls error() on a success.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<success>") : r.error().to_string();
}

// Records a test failure if opening fails, but returns nullptr instead of aborting, so the
// caller's next use of it fails instead.
std::shared_ptr<Journal> open_writable(const fs::path& dir, bool enabled = true) {
  auto j = Journal::open(dir, enabled, kOptions);
  EXPECT_TRUE(j) << error_text(j);
  return j.value_or(nullptr);
}

// Decodes an entry's payload back into a record; if decoding fails it records a failure and
// returns a default record, so the caller's comparisons fail instead of throwing.
JournalRecord decoded(const JournalEntry& e) {
  auto r = JournalRecord::decode(e.data);
  EXPECT_TRUE(r) << error_text(r);
  return r.value_or(JournalRecord{});
}

// Runs for both ways of opening: a disabled journal refuses reads and queues with one message,
// while appends and change hooks succeed and leave nothing behind.
TEST(JournalTest, ADisabledJournalRecordsNothingAndRefusesReads) {
  TempDir dir;
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only store" : "writable store");
    auto opened = read_only ? Journal::open_read_only(dir.path(), false, kOptions)
                            : Journal::open(dir.path(), false, kOptions);
    ASSERT_TRUE(opened) << error_text(opened);
    Journal& j = **opened;
    EXPECT_EQ(j.mode(), Journal::Mode::Disabled);
    const std::string disabled = "not found: journal is disabled";
    EXPECT_EQ(error_text(j.latest_sequence()), disabled);
    EXPECT_EQ(error_text(j.read(1)), disabled);
    EXPECT_EQ(error_text(j.query(1, 10)), disabled);
    EXPECT_EQ(error_text(j.open_queue()), disabled);
    auto appended = j.append(JournalRecord::new_write(1, IndexInfo{}));
    ASSERT_TRUE(appended) << error_text(appended);
    // The append succeeds but hands back no entry, because nothing was written.
    EXPECT_FALSE(appended->has_value());
    EXPECT_TRUE(j.on_write(1, IndexInfo{}));
    EXPECT_TRUE(j.flush());
    // A disabled journal never creates its log directory.
    EXPECT_FALSE(fs::exists(dir.path() / ".journal"));
  }
}

// Enabled but read-only over an empty directory: lookups give empty results rather than errors,
// while direct appends, hook appends and queues are refused.
TEST(JournalTest, AReadOnlyJournalWithoutALogFindsNothingAndRefusesChanges) {
  TempDir dir;
  auto opened = Journal::open_read_only(dir.path(), true, kOptions);
  ASSERT_TRUE(opened) << error_text(opened);
  Journal& j = **opened;
  EXPECT_EQ(j.mode(), Journal::Mode::ReadOnly);
  auto latest = j.latest_sequence();
  ASSERT_TRUE(latest) << error_text(latest);
  EXPECT_FALSE(latest->has_value());
  auto read = j.read(1);
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_FALSE(read->has_value());
  auto query = j.query(1, 10);
  ASSERT_TRUE(query) << error_text(query);
  EXPECT_TRUE(query->empty());
  EXPECT_EQ(error_text(j.append(JournalRecord::new_write(1, IndexInfo{}))),
            "invalid data: read-only journal cannot append records");
  EXPECT_EQ(error_text(j.on_delete(1, IndexInfo{})),
            "invalid data: read-only journal cannot append records");
  EXPECT_EQ(error_text(j.open_queue()),
            "invalid data: journal queue is not available in read-only store");
  EXPECT_TRUE(j.flush());
  // Opening read-only does not create the log directory either.
  EXPECT_FALSE(fs::exists(dir.path() / ".journal"));
}

// The inner block destroys the writable journal after its flush, before the read-only one opens
// the same directory. Sequences start at 1, so three writes leave latest 3, and entry index 2
// carries timestamp 2.
TEST(JournalTest, AReadOnlyJournalReadsWhatAWritableOneLeft) {
  TempDir dir;
  {
    auto j = open_writable(dir.path());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(j->on_write(5, IndexInfo{.timestamp = i}));
    ASSERT_TRUE(j->flush());
  }
  auto opened = Journal::open_read_only(dir.path(), true, kOptions);
  ASSERT_TRUE(opened) << error_text(opened);
  EXPECT_EQ((*opened)->latest_sequence().value(), 3);
  auto all = (*opened)->query(1, 3);
  ASSERT_TRUE(all) << error_text(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(decoded((*all)[2]).index_info->timestamp, 2);
}

// Each entry point appends one record at the next sequence, and the stored bytes equal the
// encoding of the matching JournalRecord factory.
TEST(JournalTest, EachChangeKindIsAppendedAsItsRecord) {
  TempDir dir;
  auto j = open_writable(dir.path());
  const IndexInfo info{.timestamp = -5, .block_offset = 4096, .in_block = 3};
  const Bytes meta = {1, 2, 3};
  struct Case {
    const char* name;
    std::function<Status()> call;
    JournalRecord expected;
  };
  const Case cases[] = {
      {"create",
       [&]() -> Status {
         // record_create_dataset returns a value that KV_TRY unwraps and drops, so that every case
         // fits the same Status-returning signature.
         KV_TRY(j->record_create_dataset(9, "sensor", "raw", meta));
         return {};
       },
       JournalRecord::new_create_dataset(9, "sensor", "raw", meta)},
      {"write", [&] { return j->on_write(9, info); }, JournalRecord::new_write(9, info)},
      {"delete", [&] { return j->on_delete(300, info); }, JournalRecord::new_delete(300, info)},
      {"append", [&] { return j->on_append(9, info, 10, 20); },
       JournalRecord::new_append(9, info, 10, 20)},
      {"drop",
       [&]() -> Status {
         KV_TRY(j->record_drop_dataset(9, "sensor", "raw", meta));
         return {};
       },
       JournalRecord::new_drop_dataset(9, "sensor", "raw", meta)},
  };
  // The expected latest sequence: it starts at 0 and each case adds one, so create is 1 and drop
  // is 5.
  std::int64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call());
    ++sequence;
    EXPECT_EQ(j->latest_sequence().value(), sequence);
    auto read = j->read(sequence);
    ASSERT_TRUE(read && read->has_value()) << error_text(read);
    EXPECT_EQ((*read)->sequence, sequence);
    // Checks both the raw bytes and the decoded record, so encoding and the round trip are both
    // covered.
    EXPECT_EQ((*read)->data, JournalRecord::encode(c.expected).value());
    EXPECT_EQ(decoded(**read), c.expected);
  }
  // A record that cannot be encoded is refused before anything is written.
  EXPECT_FALSE(j->on_write(0, info));
  // The refused write left no gap: latest is still 5.
  EXPECT_EQ(j->latest_sequence().value(), sequence);
}

// A dataset created as the store creates one, with `journal` as its hook.
DatasetHandle journaled_dataset(const DatasetEnv& env, const std::shared_ptr<Journal>& journal) {
  // Copies the environment's context and sets this journal as its hook, so the dataset's changes
  // go through the journal; a null journal leaves the dataset unjournaled.
  DatasetContext context = env.context();
  context.journal_hook = journal;
  DatasetHandle ds =
      value_or_throw(DatasetHandle::create(env.key, env.base(), small_options()), "create");
  // Installed as dataset 7, the id these tests record the creation for.
  DatasetEnv::install(ds, 7, context);
  return ds;
}

// The creation takes sequence 1 and the three writes take 2 to 4, so entry i holds timestamp i.
TEST(JournalTest, AJournaledDatasetsChangesArriveAsRecordsInOrder) {
  DatasetEnv env;
  auto j = open_writable(env.dir.path());
  DatasetHandle ds = journaled_dataset(env, j);

  ASSERT_TRUE(j->record_create_dataset(7, "sensor", "raw", Bytes{}));
  for (std::int64_t ts = 1; ts <= 3; ++ts) ASSERT_TRUE(ds.write(ts, bytes_of("abc")));
  EXPECT_EQ(j->latest_sequence().value(), 4);
  auto all = j->query(1, 10);
  ASSERT_TRUE(all) << error_text(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].data.at(0), 1);  // the creation's wire code
  for (std::size_t i = 1; i < 4; ++i) {
    // Every write record starts with the same kind byte, which differs from the creation's.
    EXPECT_EQ((*all)[i].data.at(0), 17);
    EXPECT_EQ(decoded((*all)[i]).index_info->timestamp, static_cast<std::int64_t>(i));
  }

  // The append and the delete become records 5 and 6, in the order they are called.
  ASSERT_TRUE(ds.append(3, bytes_of("de")));
  ASSERT_TRUE(ds.delete_record(2));
  const JournalRecord appended = decoded(j->read(5).value().value());
  EXPECT_EQ(appended.kind, JournalRecordKind::Append);
  EXPECT_EQ(appended.append_info, (AppendInfo{3, 2}));
  const JournalRecord deleted = decoded(j->read(6).value().value());
  EXPECT_EQ(deleted.kind, JournalRecordKind::Delete);
  EXPECT_EQ(deleted.index_info->timestamp, 2);
}

// Every open_queue returns a handle to the queue in the journal's one slot: a group opened through
// one handle is seen through the other, and both share one notify object.
TEST(JournalTest, EveryOpenQueueSharesOneQueue) {
  TempDir dir;
  auto j = open_writable(dir.path());
  auto first = j->open_queue();
  auto second = j->open_queue();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->open_consumer("g1", kConfig));
  EXPECT_EQ(second->group_names().value(), std::vector<std::string>{"g1"});
  EXPECT_EQ(first->notify(), second->notify());
  // Closed, it stays in the slot.
  ASSERT_TRUE(second->close());
  // Closing through any handle closes the shared queue; a later open_queue returns that closed
  // queue rather than a new one, so opening consumers on it fails.
  auto third = j->open_queue();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->is_closed());
  EXPECT_EQ(error_text(third->open_consumer("g2", kConfig)),
            "queue closed: journal queue is closed");
}

TEST(JournalTest, WakeCallbacksRunBeforeTheAppendReturnsWithTheJournalUnlocked) {
  TempDir dir;
  auto j = open_writable(dir.path());
  // Without a queue an append only appends.
  ASSERT_TRUE(j->on_write(1, IndexInfo{}));
  auto queue = j->open_queue();
  ASSERT_TRUE(queue);
  auto consumer = queue->open_consumer("g", kConfig);
  ASSERT_TRUE(consumer) << error_text(consumer);
  // The first write, sequence 1, came before any consumer existed, so callbacks run only for 2 and
  // 3, and each runs before its on_write returns.
  std::vector<std::int64_t> seen;
  // Reading the journal from inside the callback would deadlock if the log
  // or the slot were still locked.
  ASSERT_TRUE(consumer->poll_callback(make_wake_callback([&] {
    seen.push_back(j->latest_sequence().value().value());
    EXPECT_TRUE(j->open_queue());
  })));
  ASSERT_TRUE(j->on_write(1, IndexInfo{}));
  ASSERT_TRUE(j->on_write(1, IndexInfo{}));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 3}));
}

TEST(JournalTest, AJournaledChangeWakesJournalConsumersOnceItsDatasetIsUnlocked) {
  DatasetEnv env;
  auto j = open_writable(env.dir.path());
  DatasetHandle ds = journaled_dataset(env, j);
  auto queue = j->open_queue();
  ASSERT_TRUE(queue);
  auto consumer = queue->open_consumer("g", kConfig);
  ASSERT_TRUE(consumer) << error_text(consumer);

  // Taken inside each callback: the latest sequence at that moment, and whether the dataset's lock
  // could be taken.
  struct Wake {
    std::int64_t sequence = 0;
    bool dataset_free = false;
  };
  std::vector<Wake> wakes;
  ASSERT_TRUE(consumer->poll_callback(make_wake_callback([&] {
    // The dataset refuses a thread that already holds its lock, so this
    // read fails if the writer still holds it.
    const bool free = ds.read_exist(1).has_value();
    wakes.push_back({j->latest_sequence().value().value_or(0), free});
  })));

  // With no creation record here, these four changes are sequences 1 to 4.
  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  ASSERT_TRUE(ds.write(2, bytes_of("b")));
  ASSERT_TRUE(ds.append(2, bytes_of("c")));
  ASSERT_TRUE(ds.delete_record(1));
  // One wake-up per record, each after its own record and before the change
  // returned, each with the dataset unlocked.
  ASSERT_EQ(wakes.size(), 4u);
  for (std::size_t i = 0; i < wakes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wakes[i].sequence, static_cast<std::int64_t>(i + 1));
    EXPECT_TRUE(wakes[i].dataset_free);
  }
  // The poller's signal came with the callbacks.
  auto polled = consumer->poll(std::chrono::milliseconds(0));
  ASSERT_TRUE(polled && polled->has_value()) << error_text(polled);
  EXPECT_EQ((*polled)->sequence, 1);
}

// A dataset queue callback of a write that appends to the journal: the
// journal's consumers hear of it once every dataset callback of the write is
// done, before the write returns, whether the written dataset is journaled or
// not.
TEST(JournalTest, AJournalAppendOfAWriteCallbackWakesOnceTheWritesCallbacksAreDone) {
  // The same check runs for an unjournaled dataset and for a journaled one.
  for (const bool journaled : {false, true}) {
    SCOPED_TRACE(journaled);
    DatasetEnv env;
    auto j = open_writable(env.dir.path());
    // A null hook makes the dataset unjournaled, so only the callbacks below append to the
    // journal.
    DatasetHandle ds = journaled_dataset(env, journaled ? j : nullptr);
    auto journal_queue = j->open_queue();
    ASSERT_TRUE(journal_queue);
    auto journal_consumer = journal_queue->open_consumer("g", kConfig);
    ASSERT_TRUE(journal_consumer) << error_text(journal_consumer);
    std::vector<std::string> order;
    ASSERT_TRUE(
        journal_consumer->poll_callback(make_wake_callback([&] { order.push_back("journal"); })));
    auto dataset_queue = ds.open_queue();
    ASSERT_TRUE(dataset_queue) << error_text(dataset_queue);
    std::vector<DatasetQueueConsumer> consumers;
    for (const char* group : {"a", "b"}) {
      auto consumer = dataset_queue->open_consumer(group, kConfig);
      ASSERT_TRUE(consumer) << error_text(consumer);
      ASSERT_TRUE(consumer->poll_callback(make_wake_callback([&, group] {
        // Each dataset consumer's callback appends one journal record, so every write causes two
        // such appends.
        ASSERT_TRUE(j->on_write(9, IndexInfo{}));
        order.push_back(group);
      })));
      consumers.push_back(std::move(*consumer));
    }

    ASSERT_TRUE(ds.write(1, bytes_of("x")));
    // The journal wakes are held until both dataset callbacks finish; a journaled dataset's own
    // write record adds a third wake, which also comes after a and b.
    std::vector<std::string> expected{"a", "b", "journal", "journal"};
    if (journaled) expected.emplace_back("journal");
    EXPECT_EQ(order, expected);
  }
}

// Trace: the outer and inner writes are held, while the other thread's write wakes at once (1).
// Leaving the inner scope runs its write (2), and signal runs the outer one (3). The next write is
// held again until the outer scope ends (4), and with no scope left the last write wakes at once
// (5).
TEST(JournalTest, AWakeScopeHoldsItsThreadsWakeUpsUntilItSignals) {
  TempDir dir;
  auto j = open_writable(dir.path());
  auto queue = j->open_queue();
  ASSERT_TRUE(queue);
  auto consumer = queue->open_consumer("g", kConfig);
  ASSERT_TRUE(consumer) << error_text(consumer);
  int calls = 0;
  ASSERT_TRUE(consumer->poll_callback(make_wake_callback([&] { ++calls; })));
  {
    JournalWakeScope outer;
    ASSERT_TRUE(j->on_write(1, IndexInfo{}));
    {
      JournalWakeScope inner;
      ASSERT_TRUE(j->on_write(1, IndexInfo{}));
      // Another thread's appends are not held by this thread's scopes.
      std::thread([&] { ASSERT_TRUE(j->on_write(1, IndexInfo{})); }).join();
      EXPECT_EQ(calls, 1);
    }
    EXPECT_EQ(calls, 2);  // the inner scope's own
    outer.signal();
    EXPECT_EQ(calls, 3);
    ASSERT_TRUE(j->on_write(1, IndexInfo{}));
    EXPECT_EQ(calls, 3);
  }
  EXPECT_EQ(calls, 4);
  ASSERT_TRUE(j->on_write(1, IndexInfo{}));
  EXPECT_EQ(calls, 5);
}

// Flush goes on past a poisoned log: it still flushes the consumer group's state, then returns the
// log's error.
TEST(JournalTest, FlushGoesOnPastAFailureAndReturnsIt) {
  TempDir dir;
  auto j = open_writable(dir.path());
  auto queue = j->open_queue();
  ASSERT_TRUE(queue);
  auto consumer = queue->open_consumer("g", kConfig);
  ASSERT_TRUE(consumer) << error_text(consumer);
  ASSERT_TRUE(j->on_write(1, IndexInfo{}));
  auto polled = consumer->poll(std::chrono::milliseconds(0));
  ASSERT_TRUE(polled && polled->has_value()) << error_text(polled);
  // The ack leaves the group's state dirty until a flush.
  ASSERT_TRUE(consumer->ack(1));
  EXPECT_FALSE(JournalTestPeer::state(*consumer).lock_ignoring_poison()->is_clean());

  // The peer poisons the journal log's mutex.
  JournalTestPeer::poison(JournalTestPeer::log(*j));
  EXPECT_EQ(error_text(j->flush()), "invalid data: journal log mutex poisoned");
  // The group's state was flushed all the same.
  EXPECT_TRUE(JournalTestPeer::state(*consumer).lock_ignoring_poison()->is_clean());
  // While the log stays poisoned, appends fail with the same error as the flush.
  EXPECT_EQ(error_text(j->on_write(1, IndexInfo{})), "invalid data: journal log mutex poisoned");
}

}  // namespace
}  // namespace testing
}  // namespace kelvaran
