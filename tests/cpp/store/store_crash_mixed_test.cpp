// A writer process running a seeded random mix of every write kind (new
// records of all sizes, corrections, rewrites of older timestamps, deletes,
// appends, flushes) on a sparse and a continuous dataset, killed at random
// points. The parent replays the same operation sequence on its own model:
// after each kill the store opens, both read directions agree, everything a
// completed flush covered reads back exactly, and every later change reads
// back as one of the values it could have had.
//
// KELVARAN_CRASH_ROUNDS and KELVARAN_CRASH_SEED widen the hunt locally; the
// default is a few seconds' worth.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dataset/cursor.h"
#include "support/child_process.h"
#include "support/store_fixture.h"

namespace kelvaran {
namespace {

using testing::child_exit;
using testing::env_or;
using testing::fork_writer;
using testing::kill_and_reap;
using testing::noise;
using testing::open_store;
using testing::small_store_config;
using testing::TempDir;

constexpr int kDatasets = 2;  // 0 sparse, 1 continuous
constexpr int kRoundsPerStore = 20;
constexpr std::int64_t kMaxOps = 1 << 18;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::string name_of(int i) { return i == 0 ? "sparse" : "continuous"; }

enum class OpKind : std::uint8_t { NewRecord, Correct, Rewrite, Delete, Append, Flush };

struct Op {
  OpKind kind = OpKind::Flush;
  int ds = 0;
  std::int64_t ts = 0;
  Bytes data;
};

// What a dataset holds: every timestamp with an index entry, absent for a
// deleted (or, continuous, filler) entry.
struct Model {
  std::map<std::int64_t, std::optional<Bytes>> entries;
  std::optional<std::int64_t> latest;
  bool continuous = false;

  std::optional<Bytes> value(std::int64_t ts) const {
    auto it = entries.find(ts);
    return it == entries.end() ? std::nullopt : it->second;
  }
};

// Sizes from empty to sealed blocks of their own (compressible and not), so
// that blocks seal and 1 MiB segments roll over.
Bytes record_data(std::mt19937& rng, std::int64_t index) {
  const auto seed = static_cast<std::uint32_t>(index * 2654435761u + 17);
  const unsigned r = rng() % 100;
  if (r < 4) return noise(rng() % 8, seed);
  if (r < 80) return noise(16 + rng() % 3000, seed);
  if (r < 92) return noise(3000 + rng() % 60000, seed);
  if (r < 96) return testing::sealed_record(static_cast<std::uint8_t>(seed));
  return noise((200u << 10) + rng() % (100u << 10), seed);
}

// A timestamp with an entry at or after a random point of [first, latest].
std::optional<std::int64_t> pick_entry(std::mt19937& rng, const Model& m) {
  if (m.entries.empty() || !m.latest) return std::nullopt;
  const std::int64_t lo = m.entries.begin()->first;
  const std::int64_t t = lo + static_cast<std::int64_t>(rng() % (*m.latest - lo + 1));
  auto it = m.entries.lower_bound(t);
  if (it == m.entries.end()) return std::nullopt;
  return it->first;
}

// The next operation for the models as they stand; the writer and the
// parent call it with equal generators and models, so they agree.
Op next_op(std::mt19937& rng, const std::array<Model, kDatasets>& models, std::int64_t index) {
  Op op;
  op.ds = static_cast<int>(rng() % kDatasets);
  const Model& m = models[op.ds];
  const unsigned roll = rng() % 100;
  const auto new_record = [&] {
    op.kind = OpKind::NewRecord;
    // Gaps make fillers in the continuous index.
    op.ts = m.latest.value_or(0) + 1 + static_cast<std::int64_t>(rng() % (m.continuous ? 4 : 2));
    op.data = record_data(rng, index);
    return op;
  };
  if (!m.latest || roll < 40) return new_record();
  if (roll < 52) {
    op.kind = OpKind::Correct;
    op.ts = *m.latest;
    op.data = record_data(rng, index);
    return op;
  }
  if (roll < 64) {
    std::optional<std::int64_t> ts = pick_entry(rng, m);
    if (m.continuous && !m.entries.empty()) {
      // Any slot from the first entry on, holes included.
      const std::int64_t lo = m.entries.begin()->first;
      ts = lo + static_cast<std::int64_t>(rng() % (*m.latest - lo + 1));
    }
    if (!ts) return new_record();
    op.kind = OpKind::Rewrite;
    op.ts = *ts;
    op.data = record_data(rng, index);
    return op;
  }
  if (roll < 72) {
    const std::optional<std::int64_t> ts = pick_entry(rng, m);
    if (!ts || !m.value(*ts)) return new_record();
    op.kind = OpKind::Delete;
    op.ts = *ts;
    return op;
  }
  if (roll < 88) {
    op.kind = OpKind::Append;
    op.ts = *m.latest + (rng() % 10 == 0 ? 1 : 0);
    op.data = noise(1 + rng() % 1500, static_cast<std::uint32_t>(index));
    return op;
  }
  if (roll < 94) {
    op.kind = OpKind::Flush;
    return op;
  }
  return new_record();
}

// The value `op` leaves at its timestamp, given the value before it.
std::optional<Bytes> value_after(const Op& op, const Model& m) {
  switch (op.kind) {
    case OpKind::Delete: return std::nullopt;
    case OpKind::Append:
      if (m.latest && op.ts == *m.latest) {
        Bytes v = m.value(op.ts).value_or(Bytes{});
        v.insert(v.end(), op.data.begin(), op.data.end());
        return v;
      }
      return op.data;
    default: return op.data;
  }
}

void apply(const Op& op, Model& m) {
  if (op.kind == OpKind::Flush) return;
  m.entries[op.ts] = value_after(op, m);
  if (!m.latest || op.ts > *m.latest) m.latest = op.ts;
}

// Shared with the writer: the last operation it began and how each ended.
enum Outcome : std::uint8_t { kUnknown = 0, kApplied = 1, kRefused = 2 };
struct Progress {
  std::atomic<std::int64_t> started;
  std::uint8_t outcome[kMaxOps];
};

struct FlushNote {
  std::int32_t ds;
  std::int64_t index;
};

[[noreturn]] void writer(const Path& dir, std::array<Model, kDatasets> models, std::uint32_t seed,
                         Progress* progress, int pipe_fd) {
  auto store = Store::open(dir, small_store_config()
                                    .enable_background_thread(true)
                                    .flush_interval(Duration{0, 5'000'000})
                                    .build());
  if (!store) child_exit(2, store.error().to_string());
  std::vector<DatasetHandle> handles;
  for (int i = 0; i < kDatasets; ++i) {
    auto h = (*store)->open_dataset(name_of(i), "raw");
    if (!h) child_exit(3, h.error().to_string());
    handles.push_back(std::move(*h));
  }
  std::mt19937 rng(seed);
  for (std::int64_t i = 0; i < kMaxOps; ++i) {
    const Op op = next_op(rng, models, i);
    progress->started.store(i, std::memory_order_seq_cst);
    DatasetHandle& h = handles[op.ds];
    Status s;
    switch (op.kind) {
      case OpKind::NewRecord:
      case OpKind::Correct:
      case OpKind::Rewrite: s = h.write(op.ts, op.data); break;
      case OpKind::Delete: s = h.delete_record(op.ts); break;
      case OpKind::Append: s = h.append(op.ts, op.data); break;
      case OpKind::Flush: s = h.flush(); break;
    }
    std::uint8_t outcome = kApplied;
    if (!s) {
      // An append the latest record cannot take in place (sealed, no
      // longer last in its block, deleted, no room) is refused whole. So is
      // a first record below the base of a continuous index that a killed
      // first write left behind without its entry: the base stays where
      // that write put it.
      const ErrorKind k = s.error().kind();
      const Model& m = models[op.ds];
      const bool refusal =
          (op.kind == OpKind::Append && (k == ErrorKind::InvalidData || k == ErrorKind::NotFound ||
                                         k == ErrorKind::SegmentFull)) ||
          (op.kind == OpKind::NewRecord && m.continuous && !m.latest && k == ErrorKind::NotFound);
      if (!refusal) child_exit(4, "operation " + std::to_string(i) + ": " + s.error().to_string());
      outcome = kRefused;
    } else {
      apply(op, models[op.ds]);
    }
    progress->outcome[i] = outcome;
    if (op.kind == OpKind::Flush) {
      const FlushNote note{op.ds, i};
      if (::write(pipe_fd, &note, sizeof note) != sizeof note) ::_exit(6);
    }
  }
  for (;;) ::pause();
}

DatasetOptionsBuilder dataset_options(bool continuous) {
  DatasetOptionsBuilder b;
  b.data_segment_size(1u << 20)
      .initial_data_segment_size(64u << 10)
      .index_segment_size(4096)
      .initial_index_segment_size(4096)
      .compress_level(1)
      .index_continuous(continuous ? 1 : 0);
  return b;
}

std::string describe(const std::optional<Bytes>& v) {
  return v ? "present (" + std::to_string(v->size()) + " bytes)" : "absent";
}

// Checks one dataset after a kill against the state at its last completed
// flush and the values changed since, and returns what it holds now.
// A correction in place of the latest record that the kill interrupted: it
// overwrites the record's bytes where they are, so the record may read back
// with either length and a mix of old and new bytes.
struct InterruptedInPlace {
  std::int64_t ts = 0;
  std::size_t old_len = 0;
  std::size_t new_len = 0;
};

void check_dataset(DatasetHandle& h, const Model& flushed,
                   const std::map<std::int64_t, std::vector<std::optional<Bytes>>>& later,
                   std::optional<std::int64_t> latest_bound,
                   const std::optional<InterruptedInPlace>& torn, Model& now) {
  auto all = h.query_all(kMin, kMax);
  ASSERT_TRUE(all) << all.error().to_string();
  auto cursor = h.query(kMin, kMax);
  ASSERT_TRUE(cursor) << cursor.error().to_string();
  cursor->reverse();
  auto backward = std::move(*cursor).collect_all_records();
  ASSERT_TRUE(backward) << backward.error().to_string();
  std::reverse(backward->begin(), backward->end());
  ASSERT_EQ(backward->size(), all->size());
  std::map<std::int64_t, Bytes> read;
  for (std::size_t i = 0; i < all->size(); ++i) {
    const Record& r = (*all)[i];
    ASSERT_EQ(r.timestamp, (*backward)[i].timestamp);
    ASSERT_TRUE(r.data == (*backward)[i].data) << "directions differ at " << r.timestamp;
    ASSERT_TRUE(read.emplace(r.timestamp, r.data).second) << "twice: " << r.timestamp;
  }

  std::vector<std::int64_t> stamps;
  for (const auto& [ts, v] : flushed.entries) stamps.push_back(ts);
  for (const auto& [ts, v] : later) stamps.push_back(ts);
  for (const auto& [ts, v] : read) stamps.push_back(ts);
  std::sort(stamps.begin(), stamps.end());
  stamps.erase(std::unique(stamps.begin(), stamps.end()), stamps.end());
  for (const std::int64_t ts : stamps) {
    std::optional<Bytes> got;
    if (auto it = read.find(ts); it != read.end()) got = it->second;
    const std::optional<Bytes> before = flushed.value(ts);
    auto changed = later.find(ts);
    if (changed == later.end()) {
      ASSERT_TRUE(got == before) << "flushed timestamp " << ts << ": read " << describe(got)
                                 << ", flushed " << describe(before);
      continue;
    }
    bool allowed = got == before;
    for (const auto& v : changed->second) allowed = allowed || got == v;
    if (torn && ts == torn->ts && got) {
      allowed = allowed || got->size() == torn->old_len || got->size() == torn->new_len;
    }
    ASSERT_TRUE(allowed) << "timestamp " << ts << " changed after the flush: read " << describe(got)
                         << ", flushed " << describe(before) << ", " << changed->second.size()
                         << " later values";
  }

  const std::optional<std::int64_t> latest = h.latest_timestamp();
  if (flushed.latest) {
    ASSERT_TRUE(latest && *latest >= *flushed.latest) << "latest went back";
  }
  if (latest) {
    ASSERT_TRUE(latest_bound && *latest <= *latest_bound) << "latest " << *latest << " unknown";
  }

  now.entries.clear();
  now.latest = latest;
  auto entries = h.index_entries_in_range(kMin, kMax);
  ASSERT_TRUE(entries) << entries.error().to_string();
  std::size_t real = 0;
  for (const IndexEntry& e : *entries) {
    if (e.is_sentinel()) {
      now.entries[e.timestamp] = std::nullopt;
      continue;
    }
    auto it = read.find(e.timestamp);
    ASSERT_NE(it, read.end()) << "entry at " << e.timestamp << " yields no record";
    now.entries[e.timestamp] = it->second;
    ++real;
  }
  ASSERT_EQ(real, read.size());
  if (!now.entries.empty()) {
    ASSERT_TRUE(latest && *latest >= now.entries.rbegin()->first);
  }
}

TEST(StoreCrashMixedTest, KilledMixedWritersLeaveFlushedStateReadable) {
  const std::uint64_t rounds = env_or("KELVARAN_CRASH_ROUNDS", 16);
  const auto base_seed = static_cast<std::uint32_t>(env_or("KELVARAN_CRASH_SEED", 20240923));
  std::mt19937 timing(base_seed);
  auto* progress = static_cast<Progress*>(
      ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(progress, MAP_FAILED);
  std::int64_t flushes_seen = 0;

  std::optional<TempDir> dir;
  std::array<Model, kDatasets> models;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const std::uint32_t seed = base_seed + static_cast<std::uint32_t>(round) * 7919u;
    SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(seed));
    if (round % kRoundsPerStore == 0) {
      // A fresh store now and then keeps long runs small.
      dir.emplace();
      auto store = open_store(dir->path());
      for (int i = 0; i < kDatasets; ++i) {
        auto h = store->create_dataset(name_of(i), "raw", dataset_options(i == 1));
        ASSERT_TRUE(h) << h.error().to_string();
        ASSERT_TRUE(h->close());
        models[i] = Model{};
        models[i].continuous = i == 1;
      }
    }

    progress->started.store(-1);
    std::fill(std::begin(progress->outcome), std::end(progress->outcome), kUnknown);
    const auto [pid, from_child] =
        fork_writer([&](int fd) { writer(dir->path(), models, seed, progress, fd); });
    ASSERT_GE(pid, 0);
    // Most kills land in the operations, counted from the writer's first
    // one (opening the store takes longer than the delays on a loaded
    // machine); some land while it still opens.
    if (timing() % 8 != 0) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (progress->started.load() < 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + timing() % 120));
    const int status = kill_and_reap(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited early with " << WEXITSTATUS(status);
    std::array<std::optional<std::int64_t>, kDatasets> last_flush{};
    FlushNote note;
    while (::read(from_child, &note, sizeof note) == sizeof note) {
      last_flush[note.ds] = std::max(last_flush[note.ds].value_or(-1), note.index);
      ++flushes_seen;
    }
    ::close(from_child);
    const std::int64_t started = progress->started.load();

    // Replay: the state each dataset had at its last completed flush, and
    // every value a timestamp was given after it (the last operation begun
    // may or may not have taken effect).
    std::array<Model, kDatasets> flushed = models;
    std::array<std::map<std::int64_t, std::vector<std::optional<Bytes>>>, kDatasets> later;
    std::array<std::optional<std::int64_t>, kDatasets> latest_bound;
    std::array<std::optional<InterruptedInPlace>, kDatasets> torn;
    for (int d = 0; d < kDatasets; ++d) latest_bound[d] = models[d].latest;
    std::array<Model, kDatasets> replay = models;
    std::mt19937 rng(seed);
    for (std::int64_t i = 0; i <= started; ++i) {
      const Op op = next_op(rng, replay, i);
      const std::uint8_t outcome = progress->outcome[i];
      ASSERT_TRUE(outcome != kUnknown || i == started) << "operation " << i << " never ended";
      if (last_flush[op.ds] && i == *last_flush[op.ds]) flushed[op.ds] = replay[op.ds];
      if (outcome == kRefused || op.kind == OpKind::Flush) continue;
      Model& m = replay[op.ds];
      if (!last_flush[op.ds] || i > *last_flush[op.ds]) {
        later[op.ds][op.ts].push_back(value_after(op, m));
      }
      latest_bound[op.ds] = std::max(latest_bound[op.ds].value_or(kMin), op.ts);
      if (outcome == kUnknown && m.latest && op.ts == *m.latest &&
          (op.kind == OpKind::Correct || op.kind == OpKind::Rewrite)) {
        if (const std::optional<Bytes> old = m.value(op.ts)) {
          torn[op.ds] = InterruptedInPlace{op.ts, old->size(), value_after(op, m)->size()};
        }
      }
      if (outcome == kApplied) apply(op, m);
    }

    auto store = open_store(dir->path());
    for (int d = 0; d < kDatasets; ++d) {
      SCOPED_TRACE(name_of(d));
      auto h = store->open_dataset(name_of(d), "raw");
      ASSERT_TRUE(h) << h.error().to_string();
      ASSERT_NO_FATAL_FAILURE(
          check_dataset(*h, flushed[d], later[d], latest_bound[d], torn[d], models[d]));
      ASSERT_TRUE(h->close());
    }
  }
  ::munmap(progress, sizeof(Progress));
  EXPECT_GT(flushes_seen, 0) << "no writer reached a flush";
}

// A writer that dies inside an append leaves the record as it was: here
// the bytes to append end in an unreadable page, so the copy into the
// segment faults partway and the process dies there.
TEST(StoreCrashMixedTest, WriterDyingInsideAnAppendLeavesTheRecordWhole) {
  TempDir dir;
  const Bytes first = noise(900, 3);
  {
    auto store = open_store(dir.path());
    auto h = store->create_dataset("sparse", "raw", dataset_options(false));
    ASSERT_TRUE(h) << h.error().to_string();
    ASSERT_TRUE(h->write(1, first));
    ASSERT_TRUE(h->flush());
    ASSERT_TRUE(h->close());
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = Store::open(dir.path(), small_store_config().build());
    if (!store) ::_exit(2);
    auto h = (*store)->open_dataset("sparse", "raw");
    if (!h) ::_exit(3);
    auto* p = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED) ::_exit(4);
    std::memset(p, 0xAB, page);
    if (::mprotect(p + page, page, PROT_NONE) != 0) ::_exit(5);
    // The fault must kill the writer as a signal does, not be reported by
    // a sanitizer's handler that exits instead.
    ::signal(SIGSEGV, SIG_DFL);
    (void)h->append(1, ByteSpan(p + page - 100, 600));
    ::_exit(6);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);

  auto store = open_store(dir.path());
  auto h = store->open_dataset("sparse", "raw");
  ASSERT_TRUE(h) << h.error().to_string();
  auto got = h->read(1);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->data.size(), first.size());
  EXPECT_TRUE((*got)->data == first);
  // And the writer goes on from it.
  ASSERT_TRUE(h->append(1, noise(50, 4)));
  Bytes both = first;
  const Bytes more = noise(50, 4);
  both.insert(both.end(), more.begin(), more.end());
  EXPECT_TRUE(testing::data_at(*h, 1) == both);
}

}  // namespace
}  // namespace kelvaran
