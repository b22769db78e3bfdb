// The store's journal: journaled dataset changes recorded store-wide, the
// creation and drop records, the read-only and disabled journals, the
// shared journal queue, the background flush and the directory lock the
// journal keeps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dataset/meta.h"
#include "journal/record.h"
#include "support/immutable_file.h"
#include "support/journal_peer.h"
#include "support/log_capture.h"
#include "support/store_fixture.h"

namespace kelvaran::testing {
namespace {

namespace fs = std::filesystem;

// Gives one printable text for either outcome, so a failure, or an unexpected success shown as
// '<success>', appears whole in the comparison.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<success>") : r.error().to_string();
}

// Options for a dataset whose changes go to the store's journal, with small initial and maximum
// segment sizes so the datasets stay small.
DatasetOptionsBuilder journaled() {
  DatasetOptionsBuilder b;
  b.data_segment_size(4u << 20)
      .initial_data_segment_size(64u << 10)
      .index_segment_size(4096)
      .initial_index_segment_size(4096)
      .enable_journal(true);
  return b;
}

// A decode failure fails the test but still returns a default record, so the caller's checks run
// on and fail too instead of stopping.
JournalRecord decoded(const JournalEntry& e) {
  auto r = JournalRecord::decode(e.data);
  EXPECT_TRUE(r) << error_text(r);
  return r.value_or(JournalRecord{});
}

// Reads the meta payload straight from the dataset's folder, which creation and drop records must
// carry byte for byte; a read failure becomes an exception that ends the test.
Bytes meta_payload(const Store& store, std::string_view name, std::string_view type) {
  return value_or_throw(DatasetMeta::read_payload(store.root() / name / type / "meta"), "meta");
}

// nullopt means the journal holds no entries yet.
std::optional<std::int64_t> latest(const Store& store) {
  return value_or_throw(store.journal_latest_sequence(), "latest sequence");
}

// Only a and b carry the journal flag, so c's write leaves no entry, and both creation records
// come first because both creates ran before any write.
TEST(StoreJournalTest, JournaledChangesAreRecordedStoreWideInOrder) {
  TempDir dir;
  auto store = open_store(dir.path());
  DatasetHandle a = store->create_dataset("a", "raw", journaled()).value();
  DatasetHandle b = store->create_dataset("b", "raw", journaled()).value();
  DatasetHandle plain = store->create_dataset("c", "raw").value();
  EXPECT_TRUE(a.inspect().value().has_journal);
  EXPECT_FALSE(plain.inspect().value().has_journal);

  ASSERT_TRUE(a.write(1, bytes_of("a1")));
  ASSERT_TRUE(b.write(1, bytes_of("b1")));
  ASSERT_TRUE(plain.write(1, bytes_of("c1")));  // not journaled
  ASSERT_TRUE(a.write(2, bytes_of("a2")));
  ASSERT_TRUE(a.append(2, bytes_of("+")));
  ASSERT_TRUE(a.delete_record(1));

  struct Expected {
    const char* name;
    JournalRecordKind kind;
    std::uint64_t identifier;
    std::int64_t timestamp;  // for the changes of records
  };
  const Expected expected[] = {
      {"create a", JournalRecordKind::CreateDataset, 1, 0},
      {"create b", JournalRecordKind::CreateDataset, 2, 0},
      {"write a 1", JournalRecordKind::Write, 1, 1},
      {"write b 1", JournalRecordKind::Write, 2, 1},
      {"write a 2", JournalRecordKind::Write, 1, 2},
      {"append a 2", JournalRecordKind::Append, 1, 2},
      {"delete a 1", JournalRecordKind::Delete, 1, 1},
  };
  // Seven records: the latest sequence is 7 and sequences run from 1 to 7 with no gap where c's
  // write was.
  const std::int64_t count = std::size(expected);
  EXPECT_EQ(latest(*store), count);
  auto all = store->journal_query(1, 100);
  ASSERT_TRUE(all) << error_text(all);
  ASSERT_EQ(all->size(), std::size(expected));
  for (std::size_t i = 0; i < all->size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    const JournalEntry& entry = (*all)[i];
    EXPECT_EQ(entry.sequence, static_cast<std::int64_t>(i + 1));
    const JournalRecord r = decoded(entry);
    EXPECT_EQ(r.kind, e.kind);
    EXPECT_EQ(r.identifier, e.identifier);
    // Creation records carry the key and the meta payload; change records carry index info with
    // the record's timestamp instead.
    if (e.kind == JournalRecordKind::CreateDataset) {
      EXPECT_EQ(r.name, e.identifier == 1 ? "a" : "b");
      EXPECT_EQ(r.dataset_type, "raw");
      EXPECT_EQ(r.metadata, meta_payload(*store, e.identifier == 1 ? "a" : "b", "raw"));
    } else {
      ASSERT_TRUE(r.index_info);
      EXPECT_EQ(r.index_info->timestamp, e.timestamp);
    }
  }
  // The sixth entry, the append, also carries append info, compared here as a whole value.
  EXPECT_EQ(decoded((*all)[5]).append_info, (AppendInfo{2, 1}));

  // Reading past the last sequence succeeds with an empty optional rather than an error.
  auto one = store->journal_read(3);
  ASSERT_TRUE(one && one->has_value()) << error_text(one);
  EXPECT_EQ(**one, (*all)[2]);
  auto beyond = store->journal_read(count + 1);
  ASSERT_TRUE(beyond) << error_text(beyond);
  EXPECT_FALSE(beyond->has_value());
}

TEST(StoreJournalTest, DroppingAJournaledDatasetRecordsItWithItsMeta) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store->create_dataset("a", "raw", journaled()));
  ASSERT_TRUE(store->create_dataset("b", "raw"));
  // Read before the drop, since the drop deletes the folder and the drop record must carry this
  // payload unchanged.
  const Bytes payload = meta_payload(*store, "a", "raw");
  ASSERT_TRUE(store->drop_dataset("a", "raw"));
  // 2: a's creation and its drop; b's creation added nothing.
  EXPECT_EQ(latest(*store), 2);
  const JournalRecord dropped = decoded(store->journal_read(2).value().value());
  EXPECT_EQ(dropped.kind, JournalRecordKind::DropDataset);
  EXPECT_EQ(dropped.identifier, 1u);
  EXPECT_EQ(dropped.name, "a");
  EXPECT_EQ(dropped.dataset_type, "raw");
  EXPECT_EQ(dropped.metadata, payload);

  // A dataset without the journal flag comes and goes unrecorded.
  ASSERT_TRUE(store->drop_dataset("b", "raw"));
  EXPECT_EQ(latest(*store), 2);

  // The key created again is a new dataset with a new identifier.
  ASSERT_TRUE(store->create_dataset("a", "raw", journaled()));
  const JournalRecord again = decoded(store->journal_read(3).value().value());
  EXPECT_EQ(again.kind, JournalRecordKind::CreateDataset);
  // 3: identifiers 1 and 2 went to a and b, and the dropped 1 is not reused.
  EXPECT_EQ(again.identifier, 3u);
}

// Once a drop has moved the dataset's folder out of the catalogue the
// dataset is gone: a folder that cannot be removed then does not keep the
// drop out of the journal, nor the identifier in the store's memory, and
// the next writable open that can remove it does.
TEST(StoreJournalTest, ADropWhoseFolderCannotBeRemovedStillTakesEffect) {
  TempDir dir;
  // The drop renames raw to this hidden name inside the name folder before removing it; the stuck
  // file keeps it here.
  const Path leftover = dir.path() / "a" / ".raw.dropped";
  auto store = open_store(dir.path());
  DatasetHandle ds = store->create_dataset("a", "raw", journaled()).value();
  ASSERT_TRUE(ds.write(1, bytes_of("x")));
  const Path stuck_dir = dir.path() / "a" / "raw" / "stuck";
  fs::create_directories(stuck_dir);
  write_text(stuck_dir / "file", "x");
  // Marking the subfolder immutable makes the removal step of the drop fail while its rename still
  // goes through.
  ImmutableFile stuck(stuck_dir);
  if (!stuck.ok()) GTEST_SKIP() << "file system cannot mark folders immutable";
  {
    LogCapture logs;
    // The drop still reports success, and logs both the failed removal and the drop itself.
    ASSERT_TRUE(store->drop_dataset("a", "raw"));
    EXPECT_TRUE(
        logs.contains("[store] dropped dataset a/raw, but cannot remove " + leftover.string()));
    EXPECT_TRUE(logs.contains("[store] dropped dataset: a/raw"));
  }
  ASSERT_TRUE(fs::exists(leftover / "stuck" / "file"));
  // Each view of the key agrees it is gone: no types under a, no open by key or by identifier, and
  // a second drop finds nothing.
  EXPECT_TRUE(store->get_dataset_types("a").value().empty());
  EXPECT_EQ(store->open_dataset("a", "raw").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(store->open_dataset_by_identifier(1).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(store->drop_dataset("a", "raw").error().kind(), ErrorKind::NotFound);

  DatasetHandle again = store->create_dataset("a", "raw", journaled()).value();
  // 2: identifier 1 is spent, and the leftover under its hidden name does not block the key.
  EXPECT_EQ(again.identifier(), 2u);
  const auto kinds_of = [](const Store& s) {
    std::vector<std::pair<JournalRecordKind, std::uint64_t>> kinds;
    const std::vector<JournalEntry> entries = s.journal_query(1, 100).value();
    for (const JournalEntry& e : entries) {
      const JournalRecord r = decoded(e);
      kinds.emplace_back(r.kind, r.identifier);
    }
    return kinds;
  };
  std::vector<std::pair<JournalRecordKind, std::uint64_t>> expected = {
      {JournalRecordKind::CreateDataset, 1},
      {JournalRecordKind::Write, 1},
      {JournalRecordKind::DropDataset, 1},
      {JournalRecordKind::CreateDataset, 2}};
  EXPECT_EQ(kinds_of(*store), expected);
  ASSERT_TRUE(again.write(1, bytes_of("y")));
  ASSERT_TRUE(again.close());
  // After the store closes, a writable open with the folder still immutable logs that it cannot
  // remove it and leaves it in place.
  store.reset();

  {
    LogCapture logs;
    ASSERT_TRUE(open_store(dir.path()));
    EXPECT_TRUE(logs.contains("[store] cannot remove the folder of a dropped dataset " +
                              leftover.string()));
    EXPECT_TRUE(fs::exists(leftover));
  }
  stuck.release();
  // With the mark released, a read-only open still leaves the folder; only the writable open after
  // it removes it.
  ASSERT_TRUE(open_read_only(dir.path()));
  EXPECT_TRUE(fs::exists(leftover));  // a reader changes nothing
  LogCapture logs;
  store = open_store(dir.path());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(
      logs.contains("[store] removed the folder of a dropped dataset: " + leftover.string()));
  // The dataset created since is untouched.
  DatasetHandle reopened = store->open_dataset("a", "raw").value();
  EXPECT_EQ(reopened.identifier(), 2u);
  EXPECT_EQ(data_at(reopened, 1), bytes_of("y"));
  // The opens that met the folder found its drop recorded: no second one.
  expected.emplace_back(JournalRecordKind::Write, 2);
  // Only the new dataset's write is added since the last check.
  EXPECT_EQ(kinds_of(*store), expected);
}

// A drop killed once the dataset's folder has its hidden name leaves the
// folder there, with or without the drop record. The next writable open
// writes a missing drop record before it removes the folder, so that a new
// dataset under the key follows a drop of the old one in the journal; it
// never writes a second one, nor one for a dataset the journal never saw.
TEST(StoreJournalTest, ADropKilledAfterItsRenameIsRecordedOnceByTheNextOpen) {
  using Kind = JournalRecordKind;
  using Kinds = std::vector<std::pair<Kind, std::uint64_t>>;
  struct Case {
    std::string name;
    bool journal_at_create;  // the store's journal when the dataset was created
    bool dataset_journaled;  // the dataset's own flag
    bool written;            // a record written later, with the store's journal on
    bool drop_recorded;      // the kill came after the drop record
    Kinds expected;          // after the next open and a new create of the key
  };
  // The full story when the old dataset reached the journal: its creation, its write, one drop,
  // and the new creation under identifier 2.
  const Kinds lifecycle = {
      {Kind::CreateDataset, 1}, {Kind::Write, 1}, {Kind::DropDataset, 1}, {Kind::CreateDataset, 2}};
  // When the journal never saw the dataset, no drop is made up for it. In the last case only the
  // later write reached the journal, and that alone earns the dataset a drop record.
  const Case cases[] = {
      {"killed before the drop record", true, true, true, false, lifecycle},
      {"killed after the drop record", true, true, true, true, lifecycle},
      {"not journaled", true, false, true, false, {{Kind::CreateDataset, 2}}},
      {"never met by the journal", false, true, false, false, {{Kind::CreateDataset, 2}}},
      {"written to the journal after an unjournaled creation",
       false,
       true,
       true,
       false,
       {{Kind::Write, 1}, {Kind::DropDataset, 1}, {Kind::CreateDataset, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir aside;
    const Path dataset = dir.path() / "a" / "raw";
    const Path leftover = dir.path() / "a" / ".raw.dropped";
    {
      // journal_at_create sets the store's journal for the creation only; the later opens use the
      // default config.
      auto store = open_store(dir.path(), small_store_config().enable_journal(c.journal_at_create));
      DatasetOptionsBuilder options = journaled();
      options.enable_journal(c.dataset_journaled);
      ASSERT_TRUE(store->create_dataset("a", "raw", options).value().close());
    }
    auto store = open_store(dir.path());
    if (c.written) {
      DatasetHandle ds = store->open_dataset("a", "raw").value();
      ASSERT_TRUE(ds.write(1, bytes_of("x")));
      ASSERT_TRUE(ds.close());
    }
    const Bytes meta = meta_payload(*store, "a", "raw");
    // A drop that fully ran is replayed around a copy: the folder is set aside before the drop and
    // copied back under the hidden name after it, leaving both a drop record and the folder, as a
    // kill after the record would.
    if (c.drop_recorded) {
      // What the drop's rename left, kept before the drop removes it.
      fs::copy(dataset, aside.path() / "raw", fs::copy_options::recursive);
      ASSERT_TRUE(store->drop_dataset("a", "raw"));
      store.reset();
      fs::copy(aside.path() / "raw", leftover, fs::copy_options::recursive);
    } else {
      // Without the record, only the rename is done, by hand, while the store is closed.
      store.reset();
      fs::rename(dataset, leftover);
    }

    // The first open removes the folder and writes any missing drop record, then a new a/raw takes
    // identifier 2; the second open must find the same journal, so nothing is recorded twice.
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(open == 0 ? "first open" : "second open");
      store = open_store(dir.path());
      EXPECT_FALSE(fs::exists(leftover));
      if (open == 0) {
        DatasetHandle again = store->create_dataset("a", "raw", journaled()).value();
        EXPECT_EQ(again.identifier(), 2u);
        ASSERT_TRUE(again.close());
      }
      Kinds kinds;
      const std::vector<JournalEntry> entries = store->journal_query(1, 100).value();
      for (const JournalEntry& e : entries) {
        const JournalRecord r = decoded(e);
        kinds.emplace_back(r.kind, r.identifier);
        if (r.kind != Kind::DropDataset) continue;
        EXPECT_EQ(r.name, "a");
        EXPECT_EQ(r.dataset_type, "raw");
        // Any drop record carries the key and the meta payload read from the folder before the
        // drop.
        EXPECT_EQ(r.metadata, meta);
      }
      EXPECT_EQ(kinds, c.expected);
      store.reset();
    }
  }
}

TEST(StoreJournalTest, ADisabledJournalRecordsNothingAndSaysSo) {
  TempDir dir;
  const std::string disabled = "not found: journal is disabled";
  {
    auto store = open_store(dir.path(), small_store_config().enable_journal(false));
    DatasetHandle ds = store->create_dataset("a", "raw", journaled()).value();
    const DatasetInspect inspect = ds.inspect().value();
    // The dataset keeps enable_journal from its options, but has_journal is false because the
    // store has no journal to attach.
    EXPECT_TRUE(inspect.enable_journal);
    EXPECT_FALSE(inspect.has_journal);
    ASSERT_TRUE(ds.write(1, bytes_of("x")));
    ASSERT_TRUE(store->drop_dataset("a", "raw"));
    EXPECT_EQ(error_text(store->journal_latest_sequence()), disabled);
    EXPECT_EQ(error_text(store->journal_read(1)), disabled);
    EXPECT_EQ(error_text(store->journal_query(1, 10)), disabled);
    EXPECT_EQ(error_text(store->open_journal_queue()), disabled);
    // A background tick still succeeds with the journal off.
    EXPECT_TRUE(store->tick_background_tasks());
  }
  // No .journal folder is made at the root when the journal is off.
  EXPECT_FALSE(fs::exists(dir.path() / ".journal"));

  auto read_only =
      open_store(dir.path(), small_store_config().enable_journal(false).read_only(true));
  EXPECT_EQ(error_text(read_only->journal_latest_sequence()), disabled);
  EXPECT_EQ(error_text(read_only->journal_query(1, 10)), disabled);
  // The store's own refusal comes first.
  EXPECT_EQ(error_text(read_only->open_journal_queue()),
            "invalid data: read-only store cannot open journal queue");
}

TEST(StoreJournalTest, AReadOnlyStoreReadsTheJournalButNeverAppends) {
  TempDir dir;
  {
    // A read-only store on a path that does not exist sees an empty journal and creates nothing
    // there.
    auto fresh = open_read_only(dir / "none");
    EXPECT_EQ(latest(*fresh), std::nullopt);
    EXPECT_EQ(fresh->journal_read(1).value(), std::nullopt);
    EXPECT_TRUE(fresh->journal_query(1, 10).value().empty());
    EXPECT_FALSE(fs::exists(dir / "none"));
  }
  {
    auto writer = open_store(dir.path());
    DatasetHandle ds = writer->create_dataset("a", "raw", journaled()).value();
    ASSERT_TRUE(ds.write(1, bytes_of("x")));
    ASSERT_TRUE(ds.write(2, bytes_of("y")));
    ASSERT_TRUE(ds.close());
  }
  {
    auto reader = open_read_only(dir.path());
    // 3 records: the creation and the two writes; the third is the write at timestamp 2.
    EXPECT_EQ(latest(*reader), 3);
    EXPECT_EQ(reader->journal_query(1, 3).value().size(), 3u);
    EXPECT_EQ(decoded(reader->journal_read(3).value().value()).index_info->timestamp, 2);
    EXPECT_EQ(error_text(reader->open_journal_queue()),
              "invalid data: read-only store cannot open journal queue");
    // A journaled dataset opened read-only gets no hook.
    DatasetHandle ds = reader->open_dataset("a", "raw").value();
    EXPECT_FALSE(ds.inspect().value().has_journal);
  }
  // A writer opened later goes on from the last sequence.
  auto writer = open_store(dir.path());
  ASSERT_TRUE(writer->open_dataset("a", "raw").value().write(3, bytes_of("z")));
  // 4: the new write follows the three recorded before.
  EXPECT_EQ(latest(*writer), 4);
}

TEST(StoreJournalTest, EveryJournalQueueIsOneQueueWokenByJournaledWrites) {
  TempDir dir;
  auto store = open_store(dir.path());
  DatasetHandle ds = store->create_dataset("a", "raw", journaled()).value();
  DatasetHandle plain = store->create_dataset("b", "raw").value();
  // Both calls give views of one queue: the group opened through the first shows up in the
  // second's group names.
  auto first = store->open_journal_queue();
  auto second = store->open_journal_queue();
  ASSERT_TRUE(first && second);
  auto consumer = first->open_consumer("g", ConsumerGroupConfig{});
  ASSERT_TRUE(consumer) << error_text(consumer);
  EXPECT_EQ(second->group_names().value(), std::vector<std::string>{"g"});

  int wakes = 0;
  // The write to b, which is not journaled, must not wake the consumer.
  ASSERT_TRUE(consumer->poll_callback(make_wake_callback([&] { ++wakes; })));
  ASSERT_TRUE(plain.write(1, bytes_of("x")));
  EXPECT_EQ(wakes, 0);
  ASSERT_TRUE(ds.write(1, bytes_of("x")));
  EXPECT_EQ(wakes, 1);  // before the write returned
  // The group started after the creation record: the write comes first.
  auto polled = consumer->poll(std::chrono::milliseconds(0));
  ASSERT_TRUE(polled && polled->has_value()) << error_text(polled);
  EXPECT_EQ((*polled)->sequence, 2);
  EXPECT_EQ(decoded(**polled).kind, JournalRecordKind::Write);
}

TEST(StoreJournalTest, TheBackgroundFlushWritesTheJournalAndLogsItsFailure) {
  TempDir dir;
  auto store = open_store(dir.path(), small_store_config().flush_interval(Duration::zero()));
  DatasetHandle ds = store->create_dataset("a", "raw", journaled()).value();
  auto queue = store->open_journal_queue();
  ASSERT_TRUE(queue);
  auto consumer = queue->open_consumer("g", ConsumerGroupConfig{});
  ASSERT_TRUE(consumer) << error_text(consumer);
  ASSERT_TRUE(ds.write(1, bytes_of("x")));
  auto polled = consumer->poll(std::chrono::milliseconds(0));
  ASSERT_TRUE(polled && polled->has_value()) << error_text(polled);
  ASSERT_TRUE(consumer->ack((*polled)->sequence));
  // The consumer state is reached through the test peer: after the ack it is not clean until a
  // flush writes it out.
  Mutex<ConsumerState>& state = JournalTestPeer::state(*consumer);
  EXPECT_FALSE(state.lock_ignoring_poison()->is_clean());

  // A tick with nothing else due still flushes the journal.
  ASSERT_GE(store->tick_background_tasks().value().tasks_run, 1u);
  EXPECT_TRUE(state.lock_ignoring_poison()->is_clean());

  LogCapture logs;
  // Poisoning the journal log's mutex makes the next flush fail; the tick still returns success
  // and the failure goes only to the log.
  JournalTestPeer::poison(JournalTestPeer::log(*store->journal()->journal()));
  ASSERT_TRUE(store->tick_background_tasks());
  EXPECT_TRUE(
      logs.contains("[bg flush] failed for journal: invalid data: journal log mutex poisoned"));
}

TEST(StoreJournalTest, TheLockIsReleasedOnceStoreJournalAndDatasetsAreGone) {
  TempDir dir;
  auto store = open_store(dir.path());
  DatasetHandle kept = store->create_dataset("a", "raw", journaled()).value();
  // The handle kept here outlives the store object and keeps the directory lock held until it is
  // closed.
  store.reset();
  // The journaled dataset still writes, and its changes are still recorded.
  EXPECT_FALSE(another_process_can_lock(dir.path()));
  ASSERT_TRUE(kept.write(1, bytes_of("x")));
  ASSERT_TRUE(kept.close());
  EXPECT_TRUE(another_process_can_lock(dir.path()));

  auto again = open_store(dir.path());
  EXPECT_FALSE(again->read_only());
  // 2: the creation, and the write made after the store object was gone.
  EXPECT_EQ(latest(*again), 2);
  EXPECT_EQ(decoded(again->journal_read(2).value().value()).kind, JournalRecordKind::Write);
  again.reset();
  EXPECT_TRUE(another_process_can_lock(dir.path()));
}

// Writers on several journaled datasets, a reader of the journal, a
// journal-queue consumer and the background flush, all at once.
TEST(StoreJournalConcurrencyTest, ConcurrentJournaledWritesGetGaplessSequences) {
  // 4 writers times 200 writes gives 800 write records, plus 4 creation records, 804 in all.
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 200;
  TempDir dir;
  auto store = open_store(
      dir.path(),
      small_store_config().enable_background_thread(true).flush_interval(Duration{0, 1'000'000}));
  std::vector<DatasetHandle> datasets;
  for (int w = 0; w < kWriters; ++w) {
    datasets.push_back(store->create_dataset("d" + std::to_string(w), "raw", journaled()).value());
  }
  auto queue = store->open_journal_queue();
  ASSERT_TRUE(queue);
  auto consumer = queue->open_consumer("g", ConsumerGroupConfig{});
  ASSERT_TRUE(consumer) << error_text(consumer);

  std::atomic<bool> failed{false};
  std::atomic<int> writers_done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int ts = 1; ts <= kPerWriter; ++ts) {
        if (!datasets[w].write(ts, bytes_of("payload"))) failed = true;
      }
      ++writers_done;
    });
  }
  // Reader thread: the latest sequence must never go backwards, and a query of up to the last nine
  // entries must keep succeeding while the writers run.
  threads.emplace_back([&] {
    std::int64_t seen = 0;
    while (writers_done.load() < kWriters) {
      auto last = store->journal_latest_sequence();
      if (!last || last->value_or(0) < seen) failed = true;
      seen = last ? last->value_or(0) : seen;
      if (!store->journal_query(std::max<std::int64_t>(1, seen - 8), seen)) failed = true;
    }
  });
  std::vector<std::int64_t> delivered;
  // The loop ends after 800 deliveries or 60 seconds, so a lost delivery fails the count below
  // instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (delivered.size() < kWriters * kPerWriter && std::chrono::steady_clock::now() < deadline) {
    auto polled = consumer->poll(std::chrono::milliseconds(10));
    if (!polled) {
      failed = true;
      break;
    }
    if (!polled->has_value()) continue;
    delivered.push_back((*polled)->sequence);
    if (!consumer->ack((*polled)->sequence)) failed = true;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed.load());

  // kWriters + kWriters * kPerWriter = 4 + 800 = 804.
  const std::int64_t total = kWriters + kWriters * kPerWriter;
  EXPECT_EQ(latest(*store), total);
  const std::vector<JournalEntry> all = store->journal_query(1, total).value();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(total));
  std::map<std::uint64_t, std::int64_t> last_ts;
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].sequence, static_cast<std::int64_t>(i + 1));
    const JournalRecord r = decoded(all[i]);
    if (r.kind != JournalRecordKind::Write) continue;
    // Each dataset's writes are recorded in the order they were made.
    EXPECT_EQ(r.index_info->timestamp, last_ts[r.identifier] + 1);
    last_ts[r.identifier] = r.index_info->timestamp;
  }
  EXPECT_EQ(last_ts.size(), static_cast<std::size_t>(kWriters));
  // The consumer got every write, each once, in sequence order.
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    // The group starts after the four creation records, so delivery i has sequence 5 + i, running
    // from 5 up to 804.
    EXPECT_EQ(delivered[i], static_cast<std::int64_t>(kWriters + 1 + i));
  }
}

}  // namespace
}  // namespace kelvaran::testing
