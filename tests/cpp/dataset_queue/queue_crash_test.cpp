// A queue writer process killed at random points. The child pushes into a
// dataset queue, polls and acknowledges (out of order, some never) on two
// dataset groups and a journal group, and flushes at random, telling the
// parent over a pipe what each acknowledgement and completed flush covered.
// After every kill the parent checks a copy of the directory: everything
// opens, every record that exists is either delivered again or was
// acknowledged, no record acknowledged before a completed flush comes back,
// and no record a completed flush covered is lost. The next child then goes
// on from the original.
//
// KELVARAN_QUEUE_CRASH_ROUNDS sets the number of rounds and
// KELVARAN_QUEUE_CRASH_SEED the seed of their workloads (a longer hunt).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataset_queue/dataset_queue.h"
#include "support/child_process.h"
#include "support/store_fixture.h"

namespace kelvaran {
namespace {

using testing::child_exit;
using testing::env_or;
using testing::fork_writer;
using testing::kill_and_reap;
using testing::noise;
using testing::small_store_config;
using testing::TempDir;

constexpr int kDefaultRounds = 12;
constexpr int kDatasetGroups = 2;
constexpr int kJournalGroup = kDatasetGroups;  // index of the journal group
constexpr int kGroups = kDatasetGroups + 1;
constexpr std::size_t kOutstandingCap = 150;
constexpr std::size_t kLeftCap = 40;
// Pushes per writer, so that the directory and its checks stay small over a
// long hunt.
constexpr int kPushesPerWriter = 300;

const std::array<std::string, kDatasetGroups> kGroupNames = {"g0", "g1"};
const std::string kJournalGroupName = "jg";

ConsumerGroupConfig writer_config(int group) {
  // One group never expires a delivery, the others after a second.
  return ConsumerGroupConfig{
      .running_expired_seconds = static_cast<std::uint16_t>(group == 0 ? 0 : 1),
      .max_retry_count = 0};
}
// The checker never lets a delivery expire while it drains.
constexpr ConsumerGroupConfig kCheckConfig{.running_expired_seconds = 0, .max_retry_count = 0};

int rounds() {
  const std::uint64_t n = env_or("KELVARAN_QUEUE_CRASH_ROUNDS", 0);
  return n > 0 ? static_cast<int>(n) : kDefaultRounds;
}

Bytes expected(std::int64_t ts) {
  return noise(8 + static_cast<std::size_t>(ts % 300), static_cast<std::uint32_t>(ts));
}

DatasetOptionsBuilder journaled() {
  DatasetOptionsBuilder b;
  b.enable_journal(true);
  return b;
}

// One note from the writer. Pipe writes of this size are atomic, so the
// parent sees whole notes in the order they happened.
struct Note {
  enum Kind : std::int32_t {
    kAckIntent,       // group, value: about to acknowledge
    kAcked,           // group, value: acknowledged
    kGroupFlushed,    // group: its state flushed
    kDatasetFlushed,  // value: the latest timestamp written before the flush
    kJournalFlushed,  // value: the latest sequence before the flush
  };
  std::int32_t kind;
  std::int32_t group;
  std::int64_t value;
};

void tell(int fd, Note n) {
  if (::write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(6);
}

[[noreturn]] void die(int code, const std::string& what, const Error& e) {
  child_exit(code, what + ": " + e.to_string());
}

[[noreturn]] void writer(const Path& dir, int fd, std::uint32_t seed, bool background) {
  std::mt19937 rng(seed);
  auto config = small_store_config();
  if (background) config.enable_background_thread(true).flush_interval(Duration{0, 3'000'000});
  auto store = Store::open(dir, config.build());
  if (!store) die(2, "open store", store.error());
  auto ds = (*store)->open_dataset("q", "raw");
  if (!ds) die(2, "open dataset", ds.error());
  auto queue = ds->open_queue();
  if (!queue) die(2, "open queue", queue.error());
  std::vector<DatasetQueueConsumer> groups;
  for (int g = 0; g < kDatasetGroups; ++g) {
    auto c = queue->open_consumer(kGroupNames[g], writer_config(g));
    if (!c) die(2, "open group", c.error());
    groups.push_back(std::move(*c));
  }
  auto jqueue = (*store)->open_journal_queue();
  if (!jqueue) die(2, "open journal queue", jqueue.error());
  auto jgroup = jqueue->open_consumer(kJournalGroupName, writer_config(kJournalGroup));
  if (!jgroup) die(2, "open journal group", jgroup.error());

  std::int64_t latest = ds->latest_timestamp().value_or(0);
  std::array<std::vector<std::int64_t>, kGroups> outstanding;
  std::array<std::set<std::int64_t>, kGroups> acked;  // in this run
  // Deliveries left unacknowledged on purpose, acknowledged only when the
  // group's pending list is full.
  std::array<std::vector<std::int64_t>, kGroups> left;
  auto ack_from = [&](int g, std::vector<std::int64_t>& from, std::size_t at) {
    const std::int64_t ts = from[at];
    from.erase(from.begin() + static_cast<std::ptrdiff_t>(at));
    tell(fd, {Note::kAckIntent, g, ts});
    const Status s = g == kJournalGroup ? jgroup->ack(ts) : groups[g].ack(ts);
    if (!s) die(4, "ack " + std::to_string(ts), s.error());
    acked[g].insert(ts);
    tell(fd, {Note::kAcked, g, ts});
  };
  auto ack = [&](int g, std::size_t at) { ack_from(g, outstanding[g], at); };
  // Frees a pending entry of a full group: whether one could be freed.
  auto make_room = [&](int g) {
    for (auto* from : {&outstanding[g], &left[g]}) {
      if (!from->empty()) {
        ack_from(g, *from, 0);
        return true;
      }
    }
    return false;
  };
  int pushes = 0;
  for (;;) {
    const unsigned op = rng() % 100;
    const int g = static_cast<int>(rng() % kGroups);
    if (op < 12) {
      if (pushes++ >= kPushesPerWriter) continue;
      auto ts = queue->push(expected(latest + 1));
      if (!ts) die(3, "push", ts.error());
      if (*ts != latest + 1) ::_exit(3);
      latest = *ts;
    } else if (op < 57) {
      std::optional<std::int64_t> got;
      if (g == kJournalGroup) {
        auto r = jgroup->try_poll();
        if (!r && r.error().kind() == ErrorKind::PendingFull && make_room(g)) continue;
        if (!r) die(4, "journal poll", r.error());
        if (*r) got = (*r)->sequence;
      } else {
        auto r = groups[g].try_poll();
        if (!r && r.error().kind() == ErrorKind::PendingFull && make_room(g)) continue;
        if (!r) die(4, "poll", r.error());
        if (*r) {
          got = (*r)->timestamp;
          if ((*r)->data != expected(*got)) ::_exit(8);
        }
      }
      if (got) {
        // An acknowledged delivery never comes back while the process lives.
        if (acked[g].contains(*got)) ::_exit(7);
        auto& out = outstanding[g];
        std::erase(left[g], *got);  // expired and delivered again
        if (std::find(out.begin(), out.end(), *got) == out.end()) out.push_back(*got);
      }
    } else if (op < 87) {
      auto& out = outstanding[g];
      if (out.empty()) continue;
      // Mostly out of order; now and then a delivery is left unacknowledged
      // for good, to come back after the next reopen.
      const std::size_t at = rng() % 3 == 0 ? 0 : rng() % out.size();
      if (left[g].size() < kLeftCap && rng() % 7 == 0) {
        left[g].push_back(out[at]);
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
        continue;
      }
      ack(g, at);
    } else if (op < 93) {
      if (g == kJournalGroup) continue;
      if (const Status s = groups[g].flush(); !s) die(5, "group flush", s.error());
      tell(fd, {Note::kGroupFlushed, g, 0});
    } else if (op < 97) {
      const std::int64_t covered = latest;
      if (const Status s = ds->flush(); !s) die(5, "dataset flush", s.error());
      tell(fd, {Note::kDatasetFlushed, 0, covered});
    } else {
      auto seq = (*store)->journal_latest_sequence();
      if (!seq) die(5, "journal latest", seq.error());
      if (const Status s = (*store)->journal()->flush(); !s) die(5, "journal flush", s.error());
      tell(fd, {Note::kJournalFlushed, kJournalGroup, seq->value_or(0)});
    }
    for (int k = 0; k < kGroups; ++k) {
      while (outstanding[k].size() > kOutstandingCap) ack(k, 0);
    }
  }
}

// What the parent knows of one group from the notes.
struct GroupBook {
  std::set<std::int64_t> ack_intent;       // ever asked to acknowledge
  std::set<std::int64_t> acked_unflushed;  // acknowledged since its last flush
  std::set<std::int64_t> acked_flushed;    // acknowledged before a completed flush

  void flushed() {
    acked_flushed.insert(acked_unflushed.begin(), acked_unflushed.end());
    acked_unflushed.clear();
  }
  // The writer died: what it acknowledged since its last flush may be lost,
  // and a flush by its successor does not cover it.
  void killed() { acked_unflushed.clear(); }
  // Records above `last` are gone; their timestamps will be used again.
  void forget_above(std::int64_t last) {
    for (auto* s : {&ack_intent, &acked_unflushed, &acked_flushed}) {
      s->erase(s->upper_bound(last), s->end());
    }
  }
};

struct Book {
  std::array<GroupBook, kGroups> groups;
  std::int64_t dataset_durable = 0;  // every timestamp up to it was flushed
  std::int64_t journal_durable = 0;  // every sequence up to it was flushed
  std::int64_t journal_start = 0;    // the journal group's watermark at creation

  void apply(const Note& n) {
    switch (n.kind) {
      case Note::kAckIntent: groups[n.group].ack_intent.insert(n.value); break;
      case Note::kAcked: groups[n.group].acked_unflushed.insert(n.value); break;
      case Note::kGroupFlushed: groups[n.group].flushed(); break;
      case Note::kDatasetFlushed:
        dataset_durable = std::max(dataset_durable, n.value);
        for (int g = 0; g < kDatasetGroups; ++g) groups[g].flushed();
        break;
      case Note::kJournalFlushed:
        journal_durable = std::max(journal_durable, n.value);
        groups[kJournalGroup].flushed();
        break;
      default: FAIL() << "unknown note " << n.kind;
    }
  }
};

// Everything a reopened group delivers, each acknowledged so that nothing
// holds the group at its pending limit.
template <class Consumer, class Key>
::testing::AssertionResult drain(Consumer& c, Key key, std::set<std::int64_t>& delivered) {
  for (int n = 0; n < 1'000'000; ++n) {
    auto r = c.try_poll();
    if (!r) return ::testing::AssertionFailure() << "poll: " << r.error().to_string();
    if (!*r) return ::testing::AssertionSuccess();
    const std::int64_t ts = key(**r);
    if (!delivered.insert(ts).second) {
      return ::testing::AssertionFailure() << ts << " delivered twice after the reopen";
    }
    if (const Status s = c.ack(ts); !s) {
      return ::testing::AssertionFailure() << "ack " << ts << ": " << s.error().to_string();
    }
  }
  return ::testing::AssertionFailure() << "the group never ran dry";
}

// Every record in (start, last] that exists came back or was acknowledged;
// none acknowledged before a completed flush came back.
void check_group(const std::string& name, const GroupBook& book, std::int64_t start,
                 std::int64_t last, const std::set<std::int64_t>& delivered) {
  SCOPED_TRACE(name);
  for (std::int64_t ts = start + 1; ts <= last; ++ts) {
    ASSERT_TRUE(delivered.contains(ts) || book.ack_intent.contains(ts))
        << ts << " was never acknowledged but is not delivered again";
  }
  for (const std::int64_t ts : book.acked_flushed) {
    if (ts > last) continue;
    ASSERT_FALSE(delivered.contains(ts)) << ts << " acknowledged before a flush came back";
  }
}

// Reopens a copy of `dir` and checks it against `book`, which forgets what
// lay beyond the records found: the next writer reuses those timestamps.
void check_copy(const Path& dir, const Path& copy, Book& book) {
  std::filesystem::remove_all(copy);
  std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive);
  auto store = Store::open(copy, small_store_config().build());
  ASSERT_TRUE(store) << store.error().to_string();
  auto ds = (*store)->open_dataset("q", "raw");
  ASSERT_TRUE(ds) << ds.error().to_string();
  const std::int64_t last = ds->latest_timestamp().value_or(0);
  ASSERT_GE(last, book.dataset_durable) << "flushed records lost";
  auto jlatest = (*store)->journal_latest_sequence();
  ASSERT_TRUE(jlatest) << jlatest.error().to_string();
  const std::int64_t jlast = jlatest->value_or(0);
  ASSERT_GE(jlast, book.journal_durable) << "flushed journal records lost";
  for (int g = 0; g < kDatasetGroups; ++g) book.groups[g].forget_above(last);
  book.groups[kJournalGroup].forget_above(jlast);

  auto queue = ds->open_queue();
  ASSERT_TRUE(queue) << queue.error().to_string();
  for (int g = 0; g < kDatasetGroups; ++g) {
    auto c = queue->open_consumer(kGroupNames[g], kCheckConfig);
    ASSERT_TRUE(c) << kGroupNames[g] << ": " << c.error().to_string();
    auto seen = c->inspect();
    ASSERT_TRUE(seen) << seen.error().to_string();
    ASSERT_LE(seen->processed_ts, last) << kGroupNames[g] << " ahead of its dataset";
    std::set<std::int64_t> delivered;
    ASSERT_TRUE(drain(
        *c, [](const Record& r) { return r.timestamp; }, delivered));
    check_group(kGroupNames[g], book.groups[g], 0, last, delivered);
  }
  auto jqueue = (*store)->open_journal_queue();
  ASSERT_TRUE(jqueue) << jqueue.error().to_string();
  auto jc = jqueue->open_consumer(kJournalGroupName, kCheckConfig);
  ASSERT_TRUE(jc) << jc.error().to_string();
  std::set<std::int64_t> jdelivered;
  ASSERT_TRUE(drain(
      *jc, [](const JournalEntry& e) { return e.sequence; }, jdelivered));
  check_group(kJournalGroupName, book.groups[kJournalGroup], book.journal_start, jlast, jdelivered);
}

// Reads notes until `deadline`, then returns; the child keeps writing.
void read_until(int fd, std::chrono::steady_clock::time_point deadline, std::vector<Note>& out,
                std::string& partial) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    partial.append(buf, static_cast<std::size_t>(n));
    while (partial.size() >= sizeof(Note)) {
      Note note;
      std::memcpy(&note, partial.data(), sizeof note);
      out.push_back(note);
      partial.erase(0, sizeof note);
    }
  }
}

TEST(QueueCrashTest, KilledQueueWritersLoseNoDeliveryAndRepeatNoAcknowledged) {
  TempDir dir;
  TempDir scratch;
  const Path copy = scratch.path() / "copy";
  Book book;
  {
    auto store = testing::open_store(dir.path());
    auto ds = store->create_dataset("q", "raw", journaled());
    ASSERT_TRUE(ds) << ds.error().to_string();
    auto queue = ds->open_queue();
    ASSERT_TRUE(queue);
    for (int g = 0; g < kDatasetGroups; ++g) {
      ASSERT_TRUE(queue->open_consumer(kGroupNames[g], writer_config(g)));
    }
    ASSERT_TRUE(queue->close());
    book.journal_start = store->journal_latest_sequence().value().value_or(0);
    auto jqueue = store->open_journal_queue();
    ASSERT_TRUE(jqueue);
    ASSERT_TRUE(jqueue->open_consumer(kJournalGroupName, writer_config(kJournalGroup)));
    ASSERT_TRUE(jqueue->close());
    ASSERT_TRUE(ds->close());
  }
  const int n_rounds = rounds();
  std::mt19937 rng(static_cast<std::uint32_t>(env_or("KELVARAN_QUEUE_CRASH_SEED", 20240611)));
  std::int64_t flushes = 0;
  for (int round = 0; round < n_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint32_t seed = rng();
    const bool background = round % 2 == 1;
    const auto [pid, from_child] =
        fork_writer([&](int fd) { writer(dir.path(), fd, seed, background); });
    ASSERT_GE(pid, 0);
    std::vector<Note> notes;
    std::string partial;
    // However slow the machine, the first writer gets as far as a dataset
    // flush, so that the checks always have flushed records to look at.
    if (round == 0) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::none_of(notes.begin(), notes.end(),
                          [](const Note& n) { return n.kind == Note::kDatasetFlushed; }) &&
             std::chrono::steady_clock::now() < give_up) {
        read_until(from_child, std::chrono::steady_clock::now() + std::chrono::milliseconds(10),
                   notes, partial);
      }
    }
    read_until(from_child,
               std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + rng() % 150), notes,
               partial);
    const int status = kill_and_reap(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited early with " << WEXITSTATUS(status);
    read_until(from_child, std::chrono::steady_clock::now() + std::chrono::seconds(5), notes,
               partial);
    ::close(from_child);
    for (const Note& n : notes) {
      book.apply(n);
      if (n.kind == Note::kDatasetFlushed) ++flushes;
    }
    for (GroupBook& g : book.groups) g.killed();
    check_copy(dir.path(), copy, book);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(flushes, 0);
}

// A group whose file got ahead of its dataset (a crash that kept the group's
// flush and lost the records behind it) is cut back to the latest record
// when it opens, and the timestamps above are pushed again. A writer killed
// after such a push, before any flush, must leave the cut on disk: the new
// records are in the dataset, and a watermark still above them would pass
// over them for good.
TEST(QueueCrashTest, AWatermarkCutBackAtOpenSurvivesAKillBeforeTheNextFlush) {
  TempDir dir;
  std::int64_t latest = 0;
  {
    auto store = testing::open_store(dir.path());
    auto ds = store->create_dataset("q", "raw");
    ASSERT_TRUE(ds) << ds.error().to_string();
    auto queue = ds->open_queue();
    ASSERT_TRUE(queue);
    for (int i = 0; i < 2; ++i) latest = queue->push(expected(i + 1)).value();
    ASSERT_TRUE(ds->close());
    const QueueStateValues ahead{.processed_ts = latest + 5, .entries = {}};
    const queue_state_file::Image image = queue_state_file::encode(ahead);
    ASSERT_TRUE(write_file(ds->queue_dir() / "g", ByteSpan(image.data(), image.size())));
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = Store::open(dir.path(), small_store_config().build());
    if (!store) ::_exit(2);
    auto ds = (*store)->open_dataset("q", "raw");
    if (!ds) ::_exit(2);
    auto queue = ds->open_queue();
    if (!queue || !queue->open_consumer("g", kCheckConfig)) ::_exit(3);
    for (std::int64_t ts = latest + 1; ts <= latest + 3; ++ts) {
      if (!queue->push(expected(ts))) ::_exit(4);
    }
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);

  auto store = testing::open_store(dir.path());
  auto ds = store->open_dataset("q", "raw");
  ASSERT_TRUE(ds) << ds.error().to_string();
  ASSERT_EQ(ds->latest_timestamp(), latest + 3);
  auto queue = ds->open_queue();
  ASSERT_TRUE(queue);
  auto c = queue->open_consumer("g", kCheckConfig);
  ASSERT_TRUE(c) << c.error().to_string();
  std::set<std::int64_t> delivered;
  ASSERT_TRUE(drain(
      *c, [](const Record& r) { return r.timestamp; }, delivered));
  EXPECT_EQ(delivered, (std::set<std::int64_t>{latest + 1, latest + 2, latest + 3}));
}

}  // namespace
}  // namespace kelvaran
