// The journal queue: where new groups start, delivery, acknowledgement and
// redelivery, retry and pending limits, blocking polls, closing, and the
// state a crash or a recovery can leave behind.
#include "journal/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "queue/state_file.h"
#include "support/data_segment_files.h"
#include "support/journal_peer.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace kelvaran::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr JournalLogOptions kOptions{.max_segment_size = 8192,
                                     .initial_segment_size = 4096,
                                     .compress_level = 3,
                                     .compress_type = 0};

// What a group's state file holds: the watermark and each entry's sequence
// and retry count.
struct FileState {
  std::int64_t processed = 0;
  std::vector<std::pair<std::int64_t, int>> entries;
  bool operator==(const FileState&) const = default;
  friend void PrintTo(const FileState& s, std::ostream* os) {
    *os << "processed " << s.processed << ", entries";
    for (const auto& [sequence, retries] : s.entries) *os << " " << sequence << "/" << retries;
  }
};

FileState state_in_file(const fs::path& path) {
  const Bytes b = file_bytes(path);
  FileState s;
  s.processed = static_cast<std::int64_t>(le_at(b, 10, 8));
  const auto count = le_at(b, 18, 2);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = 21 + i * 18;
    s.entries.emplace_back(static_cast<std::int64_t>(le_at(b, at, 8)), b.at(at + 17));
  }
  return s;
}

class JournalQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    queue.reset();
    journal.reset();
    auto j = Journal::open(dir.path(), true, kOptions);
    ASSERT_TRUE(j) << error_text(j);
    journal = *j;
    auto q = journal->open_queue();
    ASSERT_TRUE(q) << error_text(q);
    queue = *q;
  }
  fs::path state_path(const std::string& group) const {
    return dir.path() / ".journal" / "logs" / "queue" / group;
  }
  void append(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(journal->on_write(1, IndexInfo{.timestamp = i}));
  }
  JournalQueueConsumer consumer(const std::string& group, ConsumerGroupConfig config = {}) {
    auto c = queue->open_consumer(group, config);
    EXPECT_TRUE(c) << error_text(c);
    return std::move(*c);
  }
  // Makes the log continue `gap` sequences above its last one, as it does
  // for a group that has seen them: a state file claiming them is planted
  // while the journal is closed. Handles opened before are stale after it.
  void skip_sequences(std::int64_t gap) {
    const std::int64_t last = journal->latest_sequence().value().value_or(0);
    ASSERT_TRUE(journal->flush());
    queue.reset();
    journal.reset();
    fs::create_directories(state_path("mark").parent_path());
    const queue_state_file::Image img = queue_state_file::encode({.processed_ts = last + gap});
    std::ofstream(state_path("mark"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    reopen();
    ASSERT_EQ(journal->latest_sequence().value(), last + gap);
  }
  // The sequence one non-blocking poll returns; nullopt for nothing.
  static std::optional<std::int64_t> poll_now(JournalQueueConsumer& c) {
    auto r = c.poll(milliseconds(0));
    EXPECT_TRUE(r) << error_text(r);
    if (!r || !r->has_value()) return std::nullopt;
    return (*r)->sequence;
  }

  TempDir dir;
  std::shared_ptr<Journal> journal;
  std::optional<JournalQueue> queue;
};

TEST_F(JournalQueueTest, ANewGroupStartsAfterTheJournalsLastRecord) {
  JournalQueueConsumer early = consumer("early");
  EXPECT_EQ(state_in_file(state_path("early")).processed, 0);
  append(10);
  JournalQueueConsumer late = consumer("late");
  EXPECT_EQ(state_in_file(state_path("late")).processed, 10);
  append(1);
  EXPECT_EQ(poll_now(early), 1);
  EXPECT_EQ(poll_now(late), 11);
  EXPECT_EQ(poll_now(late), std::nullopt);
}

TEST_F(JournalQueueTest, RecordsComeInOrderToEachGroupAndOnceWithinOne) {
  JournalQueueConsumer a1 = consumer("a");
  JournalQueueConsumer a2 = consumer("a");
  JournalQueueConsumer b = consumer("b");
  append(4);
  EXPECT_EQ(poll_now(a1), 1);
  EXPECT_EQ(poll_now(a2), 2);
  EXPECT_EQ(poll_now(a1), 3);
  EXPECT_EQ(poll_now(a2), 4);
  EXPECT_EQ(poll_now(a1), std::nullopt);
  for (std::int64_t s = 1; s <= 4; ++s) EXPECT_EQ(poll_now(b), s);

  // The bytes delivered are the encoded change record.
  auto record = a1.read_record(2);
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->data, journal->read(2).value()->data);
}

TEST_F(JournalQueueTest, AcknowledgementsAdvanceTheWatermarkInTheMappedFileAtOnce) {
  JournalQueueConsumer c = consumer("g");
  append(3);
  ASSERT_EQ(poll_now(c), 1);
  ASSERT_EQ(poll_now(c), 2);
  EXPECT_EQ(state_in_file(state_path("g")), (FileState{0, {{1, 0}, {2, 0}}}));
  ASSERT_TRUE(c.ack(2));
  EXPECT_EQ(state_in_file(state_path("g")).processed, 0);
  ASSERT_TRUE(c.ack(1));
  EXPECT_EQ(state_in_file(state_path("g")), (FileState{2, {}}));
  EXPECT_EQ(error_text(c.ack(7)), "not found: pending entry for timestamp 7");
  EXPECT_EQ(poll_now(c), 3);
}

TEST_F(JournalQueueTest, AnExpiredDeliveryComesAgainUntilItsRetryLimit) {
  ManualClock clock;
  ScopedClock scoped(clock);
  JournalQueueConsumer c = consumer("g", {.running_expired_seconds = 2, .max_retry_count = 2});
  append(2);
  ASSERT_EQ(poll_now(c), 1);
  ASSERT_EQ(poll_now(c), 2);
  EXPECT_EQ(poll_now(c), std::nullopt);  // both running, not yet expired
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(poll_now(c), 1);
  EXPECT_EQ(poll_now(c), 2);
  EXPECT_EQ(state_in_file(state_path("g")), (FileState{0, {{1, 1}, {2, 1}}}));
  ASSERT_TRUE(c.ack(2));
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(poll_now(c), 1);  // second redelivery
  clock.advance(std::chrono::seconds(3));
  // The limit is reached: it is given up, and the acknowledged 2 goes with it.
  EXPECT_EQ(poll_now(c), std::nullopt);
  EXPECT_EQ(state_in_file(state_path("g")), (FileState{2, {}}));
}

TEST_F(JournalQueueTest, WithoutExpiryARunningDeliveryComesBackOnlyAfterAReopen) {
  {
    JournalQueueConsumer c = consumer("g");
    append(2);
    ASSERT_EQ(poll_now(c), 1);
    EXPECT_EQ(poll_now(c), 2);
    ASSERT_TRUE(c.ack(2));
    EXPECT_EQ(poll_now(c), std::nullopt);
    ASSERT_TRUE(journal->flush());
  }
  reopen();
  JournalQueueConsumer c = consumer("g");
  EXPECT_EQ(poll_now(c), 1);
  // 1 again, its retry count raised; the acknowledged 2 waits behind it.
  EXPECT_EQ(state_in_file(state_path("g")), (FileState{0, {{1, 1}, {2, 0}}}));
  ASSERT_TRUE(c.ack(1));
  EXPECT_EQ(state_in_file(state_path("g")), (FileState{2, {}}));
  EXPECT_EQ(poll_now(c), std::nullopt);
}

TEST_F(JournalQueueTest, ANewDeliveryPastTheCapacityIsPendingFull) {
  // A stopped clock: on a loaded machine the 226 polls can outlast the
  // running time, and an expired first delivery would come back early.
  ManualClock clock;
  ScopedClock scoped(clock);
  JournalQueueConsumer c = consumer("g", {.running_expired_seconds = 1});
  append(227);
  for (std::int64_t s = 1; s <= 226; ++s) ASSERT_EQ(poll_now(c), s);
  auto full = c.poll(milliseconds(0));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::PendingFull);
  EXPECT_EQ(full.error().message(), state_path("g").string() + " (226 entries)");
  ASSERT_TRUE(c.ack(1));
  EXPECT_EQ(poll_now(c), 227);
}

TEST_F(JournalQueueTest, OpeningChecksTheNameAndTheConfig) {
  EXPECT_EQ(error_text(queue->open_consumer("bad/name", {})),
            "invalid data: journal queue consumer group_name must match ^[0-9A-Za-z_-]+$ and be "
            "at most 255 bytes");
  EXPECT_EQ(error_text(queue->open_consumer("", {})).substr(0, 35),
            "invalid data: journal queue consume");
  JournalQueueConsumer c = consumer("g", {.running_expired_seconds = 5});
  EXPECT_EQ(error_text(queue->open_consumer("g", {.running_expired_seconds = 6})),
            "invalid data: journal consumer group g is already open with a different config");
  EXPECT_TRUE(queue->open_consumer("g", {.running_expired_seconds = 5}));
}

TEST_F(JournalQueueTest, PollsWithATimeout) {
  JournalQueueConsumer c = consumer("g");
  // A zero timeout does not wait, even with a signal pending.
  ASSERT_TRUE(queue->notify()->notify_all());
  EXPECT_EQ(poll_now(c), std::nullopt);

  // A waiting poll returns a record appended meanwhile.
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(journal->on_write(1, IndexInfo{}));
  });
  auto waited = c.poll(milliseconds(5000));
  writer.join();
  ASSERT_TRUE(waited && waited->has_value()) << error_text(waited);
  EXPECT_EQ((*waited)->sequence, 1);

  // Nothing arrives: nothing after the timeout.
  auto nothing = c.poll(milliseconds(20));
  ASSERT_TRUE(nothing) << error_text(nothing);
  EXPECT_FALSE(nothing->has_value());
}

TEST_F(JournalQueueTest, ClosingIsForGoodAndWakesWaitingPollers) {
  JournalQueueConsumer c = consumer("g");
  append(1);
  ASSERT_EQ(poll_now(c), 1);
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(queue->close());
  });
  auto waited = c.poll(milliseconds(5000));
  closer.join();
  EXPECT_EQ(error_text(waited), "queue closed: journal queue is closed");
  EXPECT_TRUE(queue->close());
  EXPECT_EQ(error_text(c.ack(1)), "queue closed: journal queue is closed");
  EXPECT_EQ(error_text(queue->open_consumer("g", {})), "queue closed: journal queue is closed");
  // The running delivery stays in the file for the next load to release.
  EXPECT_EQ(state_in_file(state_path("g")), (FileState{0, {{1, 0}}}));
  // Callbacks of live handles still run on every append.
  int calls = 0;
  ASSERT_TRUE(c.poll_callback(make_wake_callback([&] { ++calls; })));
  append(2);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(error_text(c.poll_callback(make_wake_callback([] {}))),
            "invalid data: journal queue poll callback is already registered");
}

// The close signals once, and that signal's flag goes to one poller; the
// others it woke must see the close too rather than sleep on.
TEST_F(JournalQueueTest, ClosingReturnsEveryWaitingPoller) {
  std::vector<JournalQueueConsumer> waiting;
  for (const char* group : {"g", "g", "h"}) waiting.push_back(consumer(group));
  std::vector<std::future<Result<std::optional<JournalEntry>>>> polls;
  for (JournalQueueConsumer& c : waiting) {
    polls.push_back(std::async(std::launch::async, [&c] { return c.poll(std::chrono::hours(1)); }));
  }
  while (queue->notify()->waiting_pollers() < waiting.size()) std::this_thread::yield();
  ASSERT_TRUE(queue->close());
  for (auto& p : polls) {
    EXPECT_EQ(p.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a poller slept through the close";
    // A poller left waiting is let go by later signals.
    while (p.wait_for(milliseconds(0)) != std::future_status::ready) {
      (void)queue->notify()->notify_all();
    }
    EXPECT_EQ(error_text(p.get()), "queue closed: journal queue is closed");
  }
}

// A poll that has passed its closed check and waits for the log while the
// queue closes must not record a delivery after the close's last flush: its
// caller could not acknowledge it, and the reopened group would hand the
// record out again.
using JournalQueueCloseConcurrencyTest = JournalQueueTest;

TEST_F(JournalQueueCloseConcurrencyTest, APollOvertakenByTheQueuesCloseReportsItClosed) {
  JournalQueueConsumer c = consumer("g");
  append(1);
  // The log is held on a thread of its own: the close runs here, and the
  // lock order puts the queue's mutex before the log's.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto log = JournalTestPeer::log(*journal).lock_ignoring_poison();
    held = true;
    while (!release.load()) std::this_thread::yield();
  });
  while (!held.load()) std::this_thread::yield();
  Result<std::optional<JournalEntry>> polled = std::optional<JournalEntry>();
  std::thread poller([&] { polled = c.poll(milliseconds(0)); });
  // Long enough for the poll to pass its check and wait for the log; a
  // poll that has not got there yet reports the close anyway.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(queue->close());
  release = true;
  holder.join();
  poller.join();
  EXPECT_EQ(error_text(polled), "queue closed: journal queue is closed");
  EXPECT_EQ(state_in_file(state_path("g")), (FileState{0, {}}));
}

// Likewise an acknowledgement that has passed its closed check and waits for
// the group's state while the queue closes: once the close has set its
// flag, the acknowledgement reports the close instead of changing a state
// that was written for the last time.
TEST_F(JournalQueueCloseConcurrencyTest, AnAckOvertakenByTheQueuesCloseReportsItClosed) {
  JournalQueueConsumer c = consumer("g");
  append(1);
  ASSERT_EQ(poll_now(c), 1);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto state = JournalTestPeer::state(c).lock_ignoring_poison();
    held = true;
    while (!release.load()) std::this_thread::yield();
  });
  while (!held.load()) std::this_thread::yield();
  Status acked;
  std::thread acker([&] { acked = c.ack(1); });
  // Long enough for the acknowledgement to pass its check and wait for the
  // state; one that has not got there yet reports the close anyway.
  std::this_thread::sleep_for(milliseconds(100));
  std::thread closer([&] { EXPECT_TRUE(queue->close()); });
  while (!queue->is_closed()) std::this_thread::yield();
  release = true;
  holder.join();
  acker.join();
  closer.join();
  EXPECT_EQ(error_text(acked), "queue closed: journal queue is closed");
  EXPECT_EQ(state_in_file(state_path("g")), (FileState{0, {{1, 0}}}));
}

TEST_F(JournalQueueTest, ADroppedHandlesCallbackStopsRunning) {
  int calls = 0;
  {
    JournalQueueConsumer c = consumer("g");
    ASSERT_TRUE(c.poll_callback(make_wake_callback([&] { ++calls; })));
    append(1);
  }
  append(1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(callback_slot_count(*queue->notify()), 0u);
}

TEST_F(JournalQueueTest, AHoleLeftByRecoveryCountsAsProcessed) {
  JournalQueueConsumer c = consumer("g");
  // Records of 400 bytes, so that 60 fill several segments of 8 KiB.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(journal->record_create_dataset(1, "name", "type", Bytes(400, 1)));
  }
  ASSERT_TRUE(journal->flush());
  queue.reset();
  journal.reset();
  // The first segment loses every record.
  const fs::path first = dir.path() / ".journal" / "logs" / "data" / "00000000000000000001";
  fs::resize_file(first, 108);
  reopen();
  JournalQueueConsumer again = consumer("g");
  const std::vector<JournalEntry> left = journal->query(1, 60).value();
  ASSERT_FALSE(left.empty());
  const std::int64_t first_record = left.front().sequence;
  ASSERT_GT(first_record, 1);
  EXPECT_EQ(poll_now(again), first_record);
  EXPECT_EQ(state_in_file(state_path("g")).processed, first_record - 1);
  ASSERT_TRUE(again.ack(first_record));
  EXPECT_EQ(poll_now(again), first_record + 1);
}

// The state file reached the disk ahead of the log, which lost its last
// records. The log goes on above what the group has seen, so the group
// never gets another record under a sequence it has processed.
TEST_F(JournalQueueTest, AWatermarkAheadOfTheLogMakesTheLogContinueAboveIt) {
  {
    JournalQueueConsumer c = consumer("g");
    append(5);
    for (std::int64_t s = 1; s <= 5; ++s) {
      ASSERT_EQ(poll_now(c), s);
      ASSERT_TRUE(c.ack(s));
    }
    append(2);
    ASSERT_EQ(poll_now(c), 6);
    ASSERT_EQ(poll_now(c), 7);
    ASSERT_TRUE(c.ack(6));
    ASSERT_TRUE(journal->flush());
  }
  EXPECT_EQ(state_in_file(state_path("g")), (FileState{6, {{7, 0}}}));
  queue.reset();
  journal.reset();
  // The log loses every record, as if none had reached the disk.
  fs::remove_all(dir.path() / ".journal" / "logs" / "data");
  {
    auto j = Journal::open(dir.path(), true, kOptions);
    ASSERT_TRUE(j);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE((*j)->on_write(1, IndexInfo{}));
    EXPECT_EQ((*j)->latest_sequence().value(), 11);
    ASSERT_TRUE((*j)->flush());
  }
  reopen();
  JournalQueueConsumer c = consumer("g");
  // Sequence 7's record is gone: it counts as processed.
  for (std::int64_t s = 8; s <= 11; ++s) EXPECT_EQ(poll_now(c), s);
  append(2);
  EXPECT_EQ(poll_now(c), 12);
  EXPECT_EQ(poll_now(c), 13);
}

// A kill after a new block's first record got its length and sequence but
// before its data and the block header: the consumer never receives that
// record, and the next change takes its sequence with its own bytes.
TEST_F(JournalQueueTest, ARecordAKillCutShortIsNeverDelivered) {
  (void)consumer("g");
  append(1);
  ASSERT_TRUE(journal->flush());
  queue.reset();
  journal.reset();
  const fs::path segment = dir.path() / ".journal" / "logs" / "data" / "00000000000000000001";
  Bytes b = file_bytes(segment);
  const std::uint64_t length = le_at(b, 124, 4);
  std::fill_n(b.begin() + 108, 16, std::uint8_t{0});
  std::fill_n(b.begin() + 136, length, std::uint8_t{0});
  fs::remove(segment);
  std::ofstream(segment, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));

  reopen();
  JournalQueueConsumer c = consumer("g");
  EXPECT_EQ(poll_now(c), std::nullopt);
  EXPECT_EQ(journal->latest_sequence().value(), std::nullopt);
  append(1);
  auto got = c.poll(milliseconds(0));
  ASSERT_TRUE(got && got->has_value()) << error_text(got);
  EXPECT_EQ((*got)->sequence, 1);
  EXPECT_NE((*got)->data, Bytes(length, 0));
  EXPECT_EQ((*got)->data, journal->read(1).value().value().data);
}

// Recovery cuts a damaged tail of the last segment. The next record is
// numbered above every sequence a group processed or holds pending, the
// group ahead gets it next, and a group behind reads what is left, then it.
TEST_F(JournalQueueTest, ATailCutByRecoveryIsNeverNumberedAgain) {
  {
    JournalQueueConsumer ahead = consumer("ahead");
    JournalQueueConsumer behind = consumer("behind");
    append(10);
    for (std::int64_t s = 1; s <= 8; ++s) {
      ASSERT_EQ(poll_now(ahead), s);
      ASSERT_TRUE(ahead.ack(s));
    }
    ASSERT_EQ(poll_now(ahead), 9);  // delivered, never acknowledged
    for (std::int64_t s = 1; s <= 3; ++s) {
      ASSERT_EQ(poll_now(behind), s);
      ASSERT_TRUE(behind.ack(s));
    }
    ASSERT_TRUE(journal->flush());
  }
  EXPECT_EQ(state_in_file(state_path("ahead")), (FileState{8, {{9, 0}}}));
  queue.reset();
  journal.reset();
  // Cut the only segment inside record 6: records 1 to 5 stay.
  const fs::path segment = dir.path() / ".journal" / "logs" / "data" / "00000000000000000001";
  const Bytes b = file_bytes(segment);
  std::uint64_t at = 108 + 16;
  while (le_at(b, at + 4, 8) != 6) at += 12 + le_at(b, at, 4);
  fs::resize_file(segment, at + 5);

  reopen();
  append(1);
  EXPECT_EQ(journal->latest_sequence().value(), 10);
  const Bytes added = journal->read(10).value().value().data;
  JournalQueueConsumer ahead = consumer("ahead");
  auto got = ahead.poll(milliseconds(0));
  ASSERT_TRUE(got && got->has_value()) << error_text(got);
  EXPECT_EQ((*got)->sequence, 10);
  EXPECT_EQ((*got)->data, added);
  JournalQueueConsumer behind = consumer("behind");
  EXPECT_EQ(poll_now(behind), 4);
  EXPECT_EQ(poll_now(behind), 5);
  EXPECT_EQ(poll_now(behind), 10);
  EXPECT_EQ(poll_now(behind), std::nullopt);
}

// A gap far wider than a group's pending capacity, above a delivery the
// group has not acknowledged: the search steps over it to the next record
// and records no entry for the sequences that hold none.
TEST_F(JournalQueueTest, AGroupBehindAGapWithADeliveryBelowItReceivesTheRecordAfterIt) {
  {
    JournalQueueConsumer behind = consumer("behind");
    append(3);
    ASSERT_EQ(poll_now(behind), 1);  // never acknowledged
  }
  skip_sequences(1000);
  append(1);
  JournalQueueConsumer behind = consumer("behind");
  EXPECT_EQ(poll_now(behind), 1);  // released at load, so delivered again
  EXPECT_EQ(poll_now(behind), 2);
  EXPECT_EQ(poll_now(behind), 3);
  auto got = behind.poll(milliseconds(0));
  ASSERT_TRUE(got && got->has_value()) << error_text(got);
  EXPECT_EQ((*got)->sequence, 1004);
  EXPECT_EQ((*got)->data, journal->read(1004).value().value().data);
  EXPECT_EQ(poll_now(behind), std::nullopt);
  EXPECT_EQ(state_in_file(state_path("behind")),
            (FileState{0, {{1, 1}, {2, 0}, {3, 0}, {1004, 0}}}));

  // Once the entries below it are acknowledged, the gap counts as processed.
  for (const std::int64_t s : {1, 2, 3, 1004}) ASSERT_TRUE(behind.ack(s));
  EXPECT_EQ(state_in_file(state_path("behind")), (FileState{1004, {}}));
}

// Records in runs with gaps between them (each wider than a group's pending
// capacity). A group polls everything, acknowledging every second delivery,
// and after a reopen gets exactly the rest again; its state names only
// sequences that hold a record, and the gaps count as processed once
// nothing is pending below them.
TEST_F(JournalQueueTest, DeliveriesAcrossGapsAreExactlyTheExistingRecordsInOrder) {
  struct Run {
    int records;
    std::int64_t gap_after;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
  };
  const std::vector<Case> cases = {
      {"a gap before the first record", {{0, 300}, {2, 0}}},
      {"one wide gap", {{3, 1000}, {2, 0}}},
      {"several gaps between runs", {{2, 250}, {1, 250}, {3, 400}, {1, 0}}},
      {"two gaps with no record between", {{1, 300}, {0, 300}, {1, 0}}},
      {"a gap after the last record", {{2, 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue.reset();
    journal.reset();
    for (const fs::directory_entry& e : fs::directory_iterator(dir.path())) fs::remove_all(e);
    reopen();
    (void)consumer("g");
    std::vector<std::int64_t> existing;
    std::int64_t next = 1;
    for (const Run& run : c.runs) {
      append(run.records);
      for (int i = 0; i < run.records; ++i) existing.push_back(next++);
      if (run.gap_after > 0) skip_sequences(run.gap_after);
      next += run.gap_after;
    }
    const std::set<std::int64_t> exists(existing.begin(), existing.end());
    std::vector<std::int64_t> left;
    {
      JournalQueueConsumer g = consumer("g");
      std::vector<std::int64_t> delivered;
      for (std::optional<std::int64_t> s; (s = poll_now(g));) {
        delivered.push_back(*s);
        if (delivered.size() % 2 == 0) {
          ASSERT_TRUE(g.ack(*s));
        } else {
          left.push_back(*s);
        }
        ASSERT_LE(delivered.size(), existing.size());
      }
      EXPECT_EQ(delivered, existing);
      for (const auto& [sequence, retries] : state_in_file(state_path("g")).entries) {
        EXPECT_TRUE(exists.contains(sequence)) << sequence;
      }
    }

    reopen();
    JournalQueueConsumer g = consumer("g");
    std::vector<std::int64_t> again;
    for (std::optional<std::int64_t> s; (s = poll_now(g));) {
      again.push_back(*s);
      ASSERT_LE(again.size(), left.size());
    }
    EXPECT_EQ(again, left);
    for (const std::int64_t s : again) ASSERT_TRUE(g.ack(s));
    EXPECT_EQ(poll_now(g), std::nullopt);
    const std::int64_t last = journal->latest_sequence().value().value();
    EXPECT_EQ(state_in_file(state_path("g")), (FileState{last, {}}));
    append(1);
    EXPECT_EQ(poll_now(g), last + 1);
  }
}

// Every state file in the queue directory counts, whether its group is open
// or not, and one a kill tore (entries no longer rising) still names every
// sequence its group saw. Files that are not state images claim nothing.
TEST_F(JournalQueueTest, EveryGroupStateFileKeepsItsSequencesFromBeingNumberedAgain) {
  append(3);
  ASSERT_TRUE(journal->flush());
  queue.reset();
  journal.reset();
  const fs::path queue_dir = dir.path() / ".journal" / "logs" / "queue";
  fs::create_directories(queue_dir);
  const auto put = [&](const std::string& name, const Bytes& bytes) {
    std::ofstream out(queue_dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  };
  const auto image = [](const QueueStateValues& values) {
    const queue_state_file::Image img = queue_state_file::encode(values);
    return Bytes(img.begin(), img.end());
  };
  put("plain", image({.processed_ts = 7, .entries = {{.timestamp = 9}}}));
  put("torn", image({.processed_ts = 12, .entries = {{.timestamp = 20}, {.timestamp = 5}}}));
  Bytes foreign = image({.processed_ts = 99});
  foreign[0] = 'X';
  put("foreign", foreign);
  put("unwritten", Bytes(4096, 0));
  put("notes.txt", Bytes(100, 'z'));
  fs::create_directories(queue_dir / "subdir");

  reopen();
  EXPECT_EQ(journal->latest_sequence().value(), 20);
  append(1);
  EXPECT_EQ(journal->latest_sequence().value(), 21);
  EXPECT_EQ(journal->read(21).value().value().sequence, 21);
  for (std::int64_t s = 1; s <= 3; ++s) EXPECT_TRUE(journal->read(s).value().has_value());
  for (std::int64_t s = 4; s <= 20; ++s) EXPECT_FALSE(journal->read(s).value().has_value());
}

// Handles racing for new records: one may take and acknowledge a sequence
// between another's search and its recording of the delivery. Recording it
// then would put an entry at or below the watermark, which no load accepts.
TEST(JournalQueueConcurrencyTest, HandlesOfOneGroupShareTheRecordsWithoutLosingAny) {
  TempDir dir;
  auto journal = Journal::open(dir.path(), true, kOptions).value();
  auto queue = journal->open_queue().value();
  constexpr int kRecords = 400;
  constexpr int kHandles = 4;
  std::vector<JournalQueueConsumer> handles;
  for (int i = 0; i < kHandles; ++i) handles.push_back(queue.open_consumer("g", {}).value());

  std::atomic<bool> writing{true};
  std::mutex seen_mutex;
  std::multiset<std::int64_t> seen;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kHandles; ++i) {
    threads.emplace_back([&, i] {
      JournalQueueConsumer& c = handles[i];
      for (;;) {
        auto r = c.poll(milliseconds(20));
        if (!r && r.error().kind() == ErrorKind::PendingFull) {
          // A handle descheduled before its acknowledgement holds the
          // watermark while the others run ahead: a legitimate full group.
          std::this_thread::yield();
          continue;
        }
        if (!r) {
          ADD_FAILURE() << r.error().to_string();
          ++errors;
          return;
        }
        if (!r->has_value()) {
          if (!writing.load()) return;
          continue;
        }
        const std::int64_t s = (*r)->sequence;
        {
          std::lock_guard lock(seen_mutex);
          seen.insert(s);
        }
        // The same new record may reach two handles at once; only one
        // acknowledgement then finds the entry.
        (void)c.ack(s);
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < kRecords; ++n) {
      Status written = journal->on_write(1, IndexInfo{.timestamp = n});
      if (!written) ADD_FAILURE() << written.error().to_string();
      Status flushed = n % 50 == 0 ? journal->flush() : Status{};
      if (!flushed) ADD_FAILURE() << flushed.error().to_string();
      if (!written || !flushed) ++errors;
    }
    writing.store(false);
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  std::set<std::int64_t> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), kRecords);
  ASSERT_TRUE(queue.close());
  // What the handles left reloads.
  auto reloaded =
      ConsumerState::open_or_create(dir.path() / ".journal" / "logs" / "queue" / "g", 0);
  ASSERT_TRUE(reloaded) << error_text(reloaded);
  EXPECT_EQ(reloaded->processed_ts(), kRecords);
}

}  // namespace
}  // namespace kelvaran::testing
