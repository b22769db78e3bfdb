// What a consumer group delivers and when: redelivery after expiry, the retry
// limit, new records after the watermark, acknowledgement, the pending limit,
// and what a restart brings back.
#include "queue/consumer_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/clock.h"

namespace kelvaran {
namespace {

// The extremes of int64 drive the expiry cases that would overflow if the running time were
// computed by plain subtraction.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// A fixed base time in seconds, used as the push time unless a test passes another.
constexpr std::int64_t kNow = 1'700'000'000;

// Builds the config directly, with no range check from create; the parameters already have the
// fields' narrow types.
ConsumerGroupConfig config(std::uint16_t expire_seconds, std::uint8_t max_retries) {
  return ConsumerGroupConfig{.running_expired_seconds = expire_seconds,
                             .max_retry_count = max_retries};
}

// Pending timestamps in the order pending_entries holds them, so tests can check that the list
// stays sorted.
std::vector<std::int64_t> timestamps(const ConsumerState& s) {
  std::vector<std::int64_t> out;
  for (const PendingEntry& e : s.pending_entries()) out.push_back(e.timestamp);
  return out;
}

// A dataset's timestamps as the queue would offer them: the next existing one
// after t, counting the questions.
struct ExistingRecords {
  // An ordered set, so upper_bound yields the smallest timestamp strictly above the one asked
  // about.
  std::set<std::int64_t> timestamps;
  // Mutable because source() is const but its lambda records every query; tests compare the exact
  // sequence of questions.
  mutable std::vector<std::int64_t> asked;

  // The lambda captures this, so the ExistingRecords must outlive the returned function; it
  // returns nullopt when no timestamp lies above after.
  ConsumerState::NextExisting source() const {
    return [this](std::int64_t after) -> Result<std::optional<std::int64_t>> {
      asked.push_back(after);
      auto it = timestamps.upper_bound(after);
      if (it == timestamps.end()) return std::nullopt;
      return *it;
    };
  }
};

class QueueStateDeliveryTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / "group"; }
  // Uses ADD_FAILURE rather than ASSERT because gtest's fatal assertions only compile in functions
  // returning void.
  ConsumerState open(std::int64_t start = 0) const {
    auto s = ConsumerState::open_or_create(path(), start);
    if (!s) ADD_FAILURE() << s.error().to_string();
    return std::move(s).value();
  }
  // Reads the raw bytes of the state file so a test can tell whether anything reached the disk.
  std::string file_text() const {
    std::ifstream f(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // A void helper, so ASSERT works here; a failed ASSERT returns only from the helper, not from
  // the calling test.
  static void push(ConsumerState& s, std::int64_t ts, std::int64_t now = kNow) {
    auto r = s.push_pending(ts, now);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  static void ack(ConsumerState& s, std::int64_t ts) {
    auto r = s.ack(ts);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Every redelivery the group offers now, in order, after a release.
  static std::vector<std::int64_t> redeliveries(ConsumerState& s, const ConsumerGroupConfig& c) {
    std::vector<std::int64_t> out;
    while (auto ts = s.select_deliverable(c, kNow).picked) out.push_back(*ts);
    // The loop ends at the first call that picks nothing, so entries still running with no expiry
    // are left out.
    return out;
  }

  testing::TempDir dir_;
};

TEST_F(QueueStateDeliveryTest, RedeliveryComesBeforeNewRecordsAndNewOnesSkipWhatIsPending) {
  ConsumerState s = open();
  const ExistingRecords records{.timestamps = {1, 2, 3, 4, 5}};
  const auto c = config(10, 3);
  // Pushes 1, 2 and 3 with start times kNow, kNow + 1 and kNow + 2, each found through find_new.
  for (std::int64_t i = 0; i < 3; ++i) {
    auto next = s.find_new(records.source());
    ASSERT_TRUE(next && *next);
    push(s, **next, kNow + i);
  }
  EXPECT_EQ(timestamps(s), (std::vector<std::int64_t>{1, 2, 3}));

  // At kNow + 9 entry 1 has run 9 seconds, one short of the 10-second expiry, so nothing is picked
  // and nothing changes.
  auto early = s.select_deliverable(c, kNow + 9);
  EXPECT_FALSE(early.picked);
  EXPECT_FALSE(early.changed);

  // 1 and 2 have run 10 seconds at kNow + 11; 3 only 9.
  EXPECT_EQ(s.select_deliverable(c, kNow + 11).picked, 1);
  // Each call picks only one entry; entry 1 was restarted at kNow + 11 and so is not due again.
  EXPECT_EQ(s.select_deliverable(c, kNow + 11).picked, 2);
  EXPECT_FALSE(s.select_deliverable(c, kNow + 11).picked);
  // find_new walks past the pending 1, 2 and 3 and returns 4.
  auto next = s.find_new(records.source());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 4);

  // A redelivery raises retry_count and restamps start_time with the time passed to
  // select_deliverable.
  const PendingEntry& first = s.pending_entries()[0];
  EXPECT_EQ(first.retry_count, 1);
  EXPECT_EQ(first.start_time, kNow + 11);
}

TEST_F(QueueStateDeliveryTest, AReleasedEntryIsDeliverableAtOnceWhereverItStands) {
  ConsumerState s = open();
  push(s, 1);
  push(s, 2);
  // 1 and 2 are released; 3 is pushed afterwards, so it is running and, with expiry 0, never
  // picked.
  s.release_running();
  push(s, 3);
  EXPECT_EQ(s.select_deliverable(config(0, 0), kNow).picked, 1);
  EXPECT_EQ(s.select_deliverable(config(0, 0), kNow).picked, 2);
  EXPECT_FALSE(s.select_deliverable(config(0, 0), kNow + 1'000'000).picked)
      << "with no expiry a delivered entry waits for a release";
}

TEST_F(QueueStateDeliveryTest, ATakenBackDeliveryIsAsIfItHadNotBeenMade) {
  const ConsumerGroupConfig c = config(0, 2);
  ConsumerState s = open();
  push(s, 1);
  push(s, 2);
  push(s, 3);

  // A first delivery leaves the entries: the next poll finds the record anew.
  s.take_back(3);
  EXPECT_EQ(timestamps(s), (std::vector<std::int64_t>{1, 2}));

  // A redelivery gives its retry back and is deliverable at once.
  s.release_running();
  EXPECT_EQ(s.select_deliverable(c, kNow).picked, 1);
  ASSERT_EQ(s.pending_entries()[0].retry_count, 1);
  s.take_back(1);
  EXPECT_EQ(s.pending_entries()[0].retry_count, 0);
  EXPECT_EQ(s.pending_entries()[0].start_time, 0);
  EXPECT_EQ(s.select_deliverable(c, kNow).picked, 1);
  EXPECT_EQ(s.pending_entries()[0].retry_count, 1);

  // An entry that is not running, an acknowledged one or an absent one stays.
  const auto entries = [&] {
    return std::vector<PendingEntry>(s.pending_entries().begin(), s.pending_entries().end());
  };
  const std::vector<PendingEntry> before = entries();
  // 2 was released and not picked since, so it is not running and take_back leaves it as it is.
  s.take_back(2);  // released, not delivered since
  s.take_back(99);
  EXPECT_EQ(entries(), before);
  ack(s, 1);
  const std::vector<PendingEntry> acked = entries();
  s.take_back(1);
  EXPECT_EQ(entries(), acked);
}

// "far past": 0 - (kI64Min + 1) is exactly kI64Max, at least 10, so the entry is picked; "far
// future": the true difference is negative, so it is not.
TEST_F(QueueStateDeliveryTest, ExpiryComparesTheRunningTimeWithoutWrapping) {
  struct Case {
    const char* name;
    std::uint16_t expire;
    std::int64_t start_time;
    std::int64_t now;
    bool picked;
  };
  const std::vector<Case> cases = {
      {"never with expiry 0", 0, 100, kI64Max, false},
      {"exactly at the limit", 10, 100, 110, true},
      {"one second short", 10, 100, 109, false},
      {"clock went back", 10, 100, 50, false},
      {"start in the far past", 10, kI64Min + 1, 0, true},
      {"start in the far future", 65535, kI64Max, kI64Min + 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file so each case starts with a fresh state instead of reloading the previous
    // case's entry.
    std::filesystem::remove(path());
    ConsumerState s = open();
    // The push time becomes the entry's start_time, so each case sets start_time through it.
    push(s, 1, c.start_time);
    EXPECT_EQ(s.select_deliverable(config(c.expire, 0), c.now).picked.has_value(), c.picked);
  }
}

TEST_F(QueueStateDeliveryTest, ARecordNeverAcknowledgedIsDeliveredRetryLimitPlusOneTimes) {
  ConsumerState s = open();
  // With a one-second expiry and a limit of 3, each one-second step redelivers at retries 1, 2 and
  // 3; the fourth expiry passes the limit, so 1 + 3 = 4 deliveries.
  const auto c = config(1, 3);
  push(s, 7);  // the first delivery
  int deliveries = 1;
  std::int64_t now = kNow;
  for (;;) {
    now += 1;
    auto sel = s.select_deliverable(c, now);
    if (!sel.picked) {
      EXPECT_TRUE(sel.changed) << "giving up is a change";
      break;
    }
    ++deliveries;
    EXPECT_EQ(s.pending_entries()[0].retry_count, deliveries - 1);
  }
  EXPECT_EQ(deliveries, 4);
  EXPECT_TRUE(s.pending_entries().empty());
  EXPECT_EQ(s.processed_ts(), 7) << "given up at the head, it counts as processed";
}

TEST_F(QueueStateDeliveryTest, AnEntryGivenUpBehindAPendingOneWaitsAndTheWalkGoesOn) {
  ConsumerState s = open();
  // Limit 1: the first walk takes 1, 2 and 3 to retry 1, and the walk after the next release gives
  // each remaining one up.
  const auto c = config(0, 1);
  for (std::int64_t ts : {1, 2, 3}) push(s, ts);
  s.release_running();
  EXPECT_EQ(redeliveries(s, c), (std::vector<std::int64_t>{1, 2, 3}));
  ack(s, 2);
  s.release_running();
  // 1 and 3 reached the limit: both are given up in one walk.
  auto sel = s.select_deliverable(c, kNow);
  EXPECT_FALSE(sel.picked);
  EXPECT_TRUE(sel.changed);
  EXPECT_TRUE(s.pending_entries().empty());
  EXPECT_EQ(s.processed_ts(), 3);

  push(s, 4);
  push(s, 5);
  s.release_running();
  // 5 is also released but not picked: each call picks at most one entry.
  ASSERT_EQ(s.select_deliverable(c, kNow).picked, 4);  // retry 1: the next turn gives it up
  s.release_running();
  sel = s.select_deliverable(c, kNow);
  // 4, at the head and at its limit, is given up, which moves the watermark to 4, and the same
  // call then picks 5 at retry 0.
  EXPECT_EQ(sel.picked, 5) << "after giving up 4 the walk goes on to 5";
  EXPECT_EQ(timestamps(s), std::vector<std::int64_t>{5});
  EXPECT_EQ(s.processed_ts(), 4);
}

// config(0, 0) sets no retry limit; after 300 redeliveries the count saturates at 255 instead of
// wrapping to 0.
TEST_F(QueueStateDeliveryTest, WithoutALimitTheRetryCountStopsAt255) {
  ConsumerState s = open();
  push(s, 1);
  for (int i = 0; i < 300; ++i) {
    s.release_running();
    ASSERT_EQ(s.select_deliverable(config(0, 0), kNow).picked, 1);
  }
  EXPECT_EQ(s.pending_entries()[0].retry_count, 255);
}

TEST_F(QueueStateDeliveryTest, ARecordGoneBeforeItsRedeliveryIsGivenUpAndSelectionGoesOn) {
  ConsumerState s = open();
  for (std::int64_t ts : {1, 2, 3}) push(s, ts);
  s.release_running();
  const std::set<std::int64_t> gone = {1, 2};
  // What the queue does: pick, find the record missing, give it up, pick again.
  std::optional<std::int64_t> delivered;
  while (auto ts = s.select_deliverable(config(0, 0), kNow).picked) {
    if (!gone.contains(*ts)) {
      delivered = ts;
      break;
    }
    // give_up removes the entry; giving up 1 and then 2 at the head moves the watermark to 2.
    EXPECT_TRUE(s.give_up(*ts));
  }
  EXPECT_EQ(delivered, 3);
  EXPECT_EQ(s.processed_ts(), 2);
  EXPECT_EQ(timestamps(s), std::vector<std::int64_t>{3});
  EXPECT_FALSE(s.give_up(3 + 1)) << "unknown";
  ack(s, 3);
  EXPECT_FALSE(s.give_up(3)) << "already gone";
}

TEST_F(QueueStateDeliveryTest, NewRecordsAreFoundLazilyFromTheWatermark) {
  ConsumerState s = open(4);
  // Watermark 4 with 5, 6 and 7 pending; the source holds every odd timestamp from 5 plus 6.
  for (std::int64_t ts : {5, 6, 7}) push(s, ts);
  ExistingRecords records;
  for (std::int64_t ts = 5; ts < 100'000; ts += 2) records.timestamps.insert(ts);
  records.timestamps.insert(6);
  auto next = s.find_new(records.source());
  ASSERT_TRUE(next);
  // find_new asks after 4, 5, 6 and 7, finding each answer pending until 9, and never goes through
  // the rest of the odd timestamps.
  EXPECT_EQ(*next, 9);
  EXPECT_EQ(records.asked, (std::vector<std::int64_t>{4, 5, 6, 7}))
      << "one question per pending entry, then the answer";

  records.asked.clear();
  records.timestamps = {5, 6, 7};
  next = s.find_new(records.source());
  ASSERT_TRUE(next);
  // Every existing record is pending, so the question after 7 gets nullopt and find_new succeeds
  // with no record.
  EXPECT_FALSE(*next);
}

TEST_F(QueueStateDeliveryTest, NewRecordSearchEndsOnABadOrFailingSource) {
  ConsumerState s = open(10);
  // An answer not greater than the question would loop forever; find_new stops with an error
  // naming both values.
  auto stuck = s.find_new([](std::int64_t after) -> Result<std::optional<std::int64_t>> {
    return after;  // never moves on
  });
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "next existing timestamp 10 is not after 10");

  auto failing = s.find_new([](std::int64_t) -> Result<std::optional<std::int64_t>> {
    return fail(Error::io_message("index unreadable"));
  });
  ASSERT_FALSE(failing);
  // A failing source's error is passed back with its kind unchanged.
  EXPECT_EQ(failing.error().kind(), ErrorKind::Io);
}

TEST_F(QueueStateDeliveryTest, JournalSequencesBelowTheNextOneAreDeliveredInOrder) {
  ConsumerState s = open(0);  // an empty journal starts at 0
  std::int64_t next_sequence = 4;
  // Offers after + 1 while it is below next_sequence; the kI64Max check keeps after + 1 from
  // overflowing.
  auto sequences = [&](std::int64_t after) -> Result<std::optional<std::int64_t>> {
    if (after == kI64Max || after + 1 >= next_sequence) return std::nullopt;
    return after + 1;
  };
  std::vector<std::int64_t> got;
  while (true) {
    auto n = s.find_new(sequences);
    ASSERT_TRUE(n);
    if (!*n) break;
    got.push_back(**n);
    push(s, **n);
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(QueueStateDeliveryTest, NothingIsNewAfterTheLargestWatermark) {
  // At a kI64Max watermark no timestamp can lie above it, so the record there is not new and a
  // push of it is refused.
  ConsumerState s = open(kI64Max);
  const ExistingRecords records{.timestamps = {kI64Max}};
  auto next = s.find_new(records.source());
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next) << "the record at the watermark counts as processed";
  auto pushed = s.push_pending(kI64Max, kNow);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind(), ErrorKind::InvalidData);
}

TEST_F(QueueStateDeliveryTest, AcknowledgingAdvancesTheWatermarkOnlyOverTheHead) {
  ConsumerState s = open();
  push(s, 1);
  push(s, 2);
  // Acking 2 behind the unacked head 1 marks it acked but keeps it, so the watermark stays at 0.
  ack(s, 2);
  EXPECT_EQ(s.processed_ts(), 0);
  EXPECT_EQ(timestamps(s), (std::vector<std::int64_t>{1, 2}));
  ack(s, 2);  // again: succeeds, nothing more
  // Acking the head removes 1 and the acked 2 behind it, so the watermark moves to 2.
  ack(s, 1);
  EXPECT_EQ(s.processed_ts(), 2);
  EXPECT_TRUE(s.pending_entries().empty());

  struct Case {
    const char* name;
    std::int64_t ts;
  };
  for (const Case& c : {Case{"already processed", 1}, Case{"never delivered", 9}}) {
    SCOPED_TRACE(c.name);
    auto r = s.ack(c.ts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(r.error().message(), "pending entry for timestamp " + std::to_string(c.ts));
  }
}

TEST_F(QueueStateDeliveryTest, The227thDeliveryIsRefusedAndAcknowledgedEntriesBehindTheHeadCount) {
  ConsumerState s = open();
  // 226 entries fill the file's capacity; acking 2 to 226 leaves every one of them in the list,
  // because the unacked 1 is still at the head.
  for (std::int64_t ts = 1; ts <= 226; ++ts) push(s, ts);
  for (std::int64_t ts = 2; ts <= 226; ++ts) ack(s, ts);
  const QueueStateValues before = s.values();

  auto r = s.push_pending(227, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::PendingFull);
  EXPECT_EQ(r.error().message(), path().string() + " (226 entries)");
  // The refused push leaves the watermark and every entry unchanged.
  EXPECT_EQ(s.values(), before);

  s.release_running();
  EXPECT_EQ(s.select_deliverable(config(0, 0), kNow).picked, 1)
      << "a due redelivery still goes out when full";
  ack(s, 1);
  // Acking the head removes all 226 entries at once, which makes room for 227.
  EXPECT_EQ(s.processed_ts(), 226);
  push(s, 227);
}

TEST_F(QueueStateDeliveryTest, APushThatWouldBreakTheOrderIsRefusedAndChangesNothing) {
  ConsumerState s = open(10);
  push(s, 12);
  const QueueStateValues before = s.values();
  struct Case {
    const char* name;
    std::int64_t ts;
    const char* message;
  };
  // A push must be strictly above the watermark and not already pending; a refusal leaves the
  // values untouched.
  const std::vector<Case> cases = {
      {"at the watermark", 10, "pending timestamp 10 is not above the processed watermark 10"},
      {"below it", -3, "pending timestamp -3 is not above the processed watermark 10"},
      {"already pending", 12, "timestamp 12 is already pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.push_pending(c.ts, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(s.values(), before);
  }
}

// A record can become readable below one already pending: a gap filled later,
// or a deleted record written again. It takes its place in timestamp order.
TEST_F(QueueStateDeliveryTest, ARecordDeliveredBelowAPendingOneKeepsTheFileLoadable) {
  {
    ConsumerState s = open(0);
    push(s, 10);
    // 7 goes in below the pending 10, so the list stays sorted by timestamp.
    push(s, 7);
    EXPECT_EQ(timestamps(s), (std::vector<std::int64_t>{7, 10}));
    ack(s, 10);
    EXPECT_EQ(s.processed_ts(), 0) << "7 is still outstanding";
    ASSERT_TRUE(s.flush());
  }
  ConsumerState s = open(0);
  EXPECT_EQ(timestamps(s), (std::vector<std::int64_t>{7, 10}));
  ack(s, 7);
  // The watermark jumps to 10 because 10 was acked before the restart and that status was saved.
  EXPECT_EQ(s.processed_ts(), 10);
  const ExistingRecords records{.timestamps = {7, 10, 11}};
  auto next = s.find_new(records.source());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 11) << "the acknowledged 10 does not come back";
  ASSERT_TRUE(s.flush());
  EXPECT_EQ(open(0).processed_ts(), 10);
}

TEST_F(QueueStateDeliveryTest, PollsAndAcksStayInMemoryUntilWrittenAndFlushed) {
  ConsumerState s = open();
  const std::string created = file_text();
  // With nothing changed there is nothing to flush, so no request is made.
  EXPECT_FALSE(s.schedule_flush()) << "nothing to flush";

  push(s, 1);
  push(s, 2);
  ack(s, 1);
  s.release_running();
  (void)s.select_deliverable(config(0, 0), kNow);
  EXPECT_EQ(file_text(), created);
  EXPECT_FALSE(s.is_clean());
  EXPECT_TRUE(s.schedule_flush());
  // A second request is refused while the first is still outstanding.
  EXPECT_FALSE(s.schedule_flush()) << "one request at a time";

  ASSERT_TRUE(s.write_image());
  EXPECT_NE(file_text(), created);
  // write_image puts the bytes in the file, but the state counts as clean only after flush, which
  // also clears the request.
  EXPECT_FALSE(s.is_clean()) << "written is not flushed";
  ASSERT_TRUE(s.flush());
  EXPECT_TRUE(s.is_clean());
  EXPECT_FALSE(s.flush_scheduled());
  ack(s, 2);
  EXPECT_TRUE(s.schedule_flush());
}

TEST_F(QueueStateDeliveryTest, AfterARestartEveryUnacknowledgedDeliveryComesBackAndNoAckedOne) {
  {
    ConsumerState s = open();
    for (std::int64_t ts = 1; ts <= 5; ++ts) push(s, ts);
    ack(s, 2);
    ack(s, 4);
    s.release_running();
    EXPECT_EQ(s.select_deliverable(config(0, 0), kNow).picked, 1);  // retry 1, running
    ASSERT_TRUE(s.flush());
  }
  {
    ConsumerState s = open();
    // Loading releases the running entry 1, which changes the state before anything else is done.
    EXPECT_FALSE(s.is_clean()) << "running entries were released at load";
    const auto c = config(0, 0);
    // The acked 2 and 4 do not come back; 1 keeps its saved retry 1 and reaches 2 on this
    // delivery.
    EXPECT_EQ(redeliveries(s, c), (std::vector<std::int64_t>{1, 3, 5}));
    EXPECT_EQ(s.pending_entries()[0].retry_count, 2) << "a restart does not reset retries";
    ack(s, 1);
    ack(s, 3);
    // Not flushed: this progress is lost with the process.
  }
  ConsumerState s = open();
  EXPECT_EQ(s.processed_ts(), 0);
  EXPECT_EQ(redeliveries(s, config(0, 0)), (std::vector<std::int64_t>{1, 3, 5}));
}

TEST(QueueStateClock, NowIsWholeSecondsOfTheInstalledClockAndZeroBeforeTheEpoch) {
  ManualClock manual;
  ScopedClock installed(manual);
  // The 999 extra milliseconds are cut off rather than rounded, and a time before the epoch gives
  // 0.
  manual.set_wall(std::chrono::milliseconds(1'700'000'000'999));
  EXPECT_EQ(queue_now_seconds(), 1'700'000'000);
  manual.set_wall(std::chrono::seconds(-5));
  EXPECT_EQ(queue_now_seconds(), 0);
}

}  // namespace
}  // namespace kelvaran
