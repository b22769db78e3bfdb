// A seeded random mix of what reaches dataset queues and their consumer
// groups: pushes, new latest records with and without gaps, corrections,
// rewrites and deletes of records that are pending or delivered, polls
// through one or two handles per group, acknowledgements (right, repeated
// and of unknown timestamps), expiry on a manual clock, the pending limit,
// wake callbacks, group close, reopen and drop, queue close, dataset flush,
// close and idle close, background ticks, orderly store reopens and
// reopens from a copy of the directory taken mid-run (what a killed
// process leaves). A model says what every poll must deliver and every
// acknowledgement must report; after each step the run compares it with
// every open group's inspect, with every state file read back from disk
// (which holds what the last flush wrote) and with the wake callbacks'
// counts.
//
// KELVARAN_QUEUE_MODEL_SEEDS (how many seeds), KELVARAN_QUEUE_MODEL_SEED
// (the first one) and KELVARAN_QUEUE_MODEL_OPS (steps per seed) widen the
// hunt locally; the default is a few seconds' worth.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dataset_queue/dataset_queue.h"
#include "queue/state_file.h"
#include "support/model_steps.h"
#include "support/store_fixture.h"
#include "util/clock.h"

namespace kelvaran::testing {
namespace {

using std::chrono::milliseconds;

// The watermark of a group created on a dataset that has no records yet (see open_handle). The
// model also treats it as "no watermark" when it picks targets and acknowledgements.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// The pending-entry count at which expect_poll predicts PendingFull instead of a new delivery. A
// poll that finds a record to deliver while a group already holds this many entries must be
// refused.
constexpr std::size_t kPendingCapacity = 226;

// ---- The model of one group's state ----

void pop_done_prefix(QueueStateValues& v) {
  // The loop counts only the leading run of acknowledged entries. An acknowledged entry after a
  // pending one stays until everything before it is acknowledged. Example: processed 3 with
  // entries 4 acked, 5 acked, 6 pending and 7 acked becomes processed 5 with entries 6 and 7.
  std::size_t n = 0;
  while (n < v.entries.size() && v.entries[n].status == PendingEntry::kAcked) ++n;
  // If the head is not acknowledged, nothing moves and the watermark is left alone.
  if (n == 0) return;
  // std::max keeps the watermark from moving backwards when it is already past the last popped
  // timestamp.
  v.processed_ts = std::max(v.processed_ts, v.entries[n - 1].timestamp);
  v.entries.erase(v.entries.begin(), v.entries.begin() + static_cast<std::ptrdiff_t>(n));
}

// A start_time of 0 makes an entry eligible at once in expect_poll, so zeroing the running entries
// hands them back. Retry counts stay, so a released entry still moves toward max_retry_count.
void release_running(QueueStateValues& v) {
  for (PendingEntry& e : v.entries) {
    if (e.status == PendingEntry::kPending) e.start_time = 0;
  }
}

// What loading a state file makes of it.
QueueStateValues loaded(QueueStateValues v) {
  // The acknowledged prefix is popped first and the running entries are released second.
  // open_handle and drain apply this to the durable state whenever a closed group is opened again.
  pop_done_prefix(v);
  release_running(v);
  return v;
}

// This is a linear search that returns nullptr when no entry has the timestamp. ack uses nullptr
// to predict NotFound, and expect_poll uses it to skip records that are already pending.
PendingEntry* entry_of(QueueStateValues& v, std::int64_t ts) {
  for (PendingEntry& e : v.entries) {
    if (e.timestamp == ts) return &e;
  }
  return nullptr;
}

// Each entry is printed as timestamp:start_time/status/retry_count after the watermark. It is used
// only in failure messages that set the file's or inspect's state against the model's.
std::string describe(const QueueStateValues& v) {
  std::string s = fmt::format("processed {} [", v.processed_ts);
  for (const PendingEntry& e : v.entries) {
    s += fmt::format(" {}:{}/{}/{}", e.timestamp, e.start_time, int{e.status}, int{e.retry_count});
  }
  return s + " ]";
}

// A callback registered on a handle: how often it ran and how often it
// should have. `live` while the callback is in force.
struct Wake {
  // The callback lambda captures only this shared counter. It can therefore keep counting after
  // the Wake leaves a group or a handle is released. check_all compares it with `expected`, which
  // woke() raises, for every Wake in wakes_.
  std::shared_ptr<std::int64_t> count = std::make_shared<std::int64_t>(0);
  std::int64_t expected = 0;
  // Cleared when the callback is cleared or its group leaves the queue. callback() reads it to
  // predict that a second registration on the same handle is refused.
  bool live = false;
};

// One open consumer handle of a group, with the Wake it registered.
struct Handle {
  DatasetQueueConsumer consumer;
  std::shared_ptr<Wake> wake;  // the callback this handle registered, if any
};

// durable and live differ between flushes. check_group compares durable with the decoded state
// file and live with a handle's inspect. Every model operation that writes the file must therefore
// copy or derive durable from live.
struct Group {
  std::string name;
  ConsumerGroupConfig config;
  bool exists = false;       // its state file exists
  QueueStateValues durable;  // what the state file holds
  bool open = false;         // in the current queue's tables
  QueueStateValues live;     // the shared in-memory state while open
  std::vector<Handle> handles;
  // Callbacks in force through the group's slots, also of handles gone.
  std::vector<std::shared_ptr<Wake>> wakes;
};

// The expected contents of one dataset, its lazily opened handle and queue, and every group name
// ever opened on it. A dropped group stays in `groups` with exists false.
struct ModelDataset {
  std::string name;
  bool continuous = false;
  std::map<std::int64_t, Bytes> records;  // what a read finds
  // delete_one removes only from `records`, so a deleted timestamp keeps its entry. That lets
  // rewritable() allow a later write to bring it back.
  std::set<std::int64_t> entries;         // sparse: timestamps with an index entry
  // Set once, by the first new_record. latest follows every new record.
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> latest;
  std::optional<DatasetHandle> handle;
  std::optional<DatasetQueue> queue;  // attached and open
  std::vector<Group> groups;

  // Whether a write below the latest at `ts` has an entry to point anew.
  bool rewritable(std::int64_t ts) const {
    // In continuous mode the gaps are filled with entries, so every timestamp from the first one
    // up can be rewritten. In sparse mode only timestamps written before can be. Writes at the
    // latest itself are handled by the caller.
    if (continuous) return first && ts >= *first;
    return entries.contains(ts);
  }
  // The returned pointer points into `groups`. A later push_back can invalidate it, which is why
  // open_handle takes the address of the new back element after pushing.
  Group* group(const std::string& n) {
    for (Group& g : groups) {
      if (g.name == n) return &g;
    }
    return nullptr;
  }
};

// Counters for one seed. They are added into g_totals at the end of run(), and the test requires
// some of the totals to be nonzero.
struct Stats {
  std::uint64_t deliveries = 0;
  std::uint64_t redeliveries = 0;
  std::uint64_t given_up = 0;
  std::uint64_t pending_full = 0;
  std::uint64_t acks = 0;
  std::uint64_t refusals = 0;
  std::uint64_t wakes = 0;
  std::uint64_t reopens = 0;
  std::uint64_t crash_reopens = 0;
  std::uint64_t below_pending = 0;  // records delivered below a pending one
};

// Sums over all seeds. The test resets it before running because it is a global.
Stats g_totals;

class ModelRun : public ModelSteps {
 public:
  // The seed goes to ModelSteps, which supplies pick, chance, rng_ and the ok_/fail bookkeeping
  // used throughout.
  ModelRun(std::uint64_t seed, int steps) : ModelSteps(seed), steps_(steps) {}

  void run() {
    // The manual clock that now() reads and that expiry steps advance is put in scope before any
    // store is opened.
    scoped_.emplace(clock_);
    // Each crash reopen appends a copy directory. root() is always the last one, and the earlier
    // ones stay alive until the run object goes.
    dirs_.push_back(std::make_unique<TempDir>());
    config_ = small_store_config();
    // tick(true) advances the clock by 61 seconds, well past this one-second idle timeout.
    config_.flush_interval(Duration::zero()).idle_timeout(Duration::from_seconds(1));
    open_store();
    // One or two datasets, d0 and possibly d1.
    const int n = 1 + static_cast<int>(pick(2));
    for (int i = 0; i < n && ok_; ++i) create_dataset(i);
    // The run stops at the first failure. After every step all groups and callback counts are
    // checked against the model.
    for (step_ = 0; step_ < steps_ && ok_; ++step_) {
      one_step();
      if (ok_) check_all();
    }
    // An orderly reopen followed by drain: every group still existing is opened again from a
    // freshly opened store and must take and acknowledge exactly what the model says is left.
    if (ok_) reopen(false);
    if (ok_) drain();
    // Callback runs are totalled before close_everything drops the handles.
    for (const auto& w : wakes_) stats_.wakes += static_cast<std::uint64_t>(*w->count);
    close_everything();
    g_totals.deliveries += stats_.deliveries;
    g_totals.redeliveries += stats_.redeliveries;
    g_totals.given_up += stats_.given_up;
    g_totals.pending_full += stats_.pending_full;
    g_totals.acks += stats_.acks;
    // refusals() comes from ModelSteps and counts the expected errors that check_refused
    // confirmed.
    g_totals.refusals += refusals();
    g_totals.wakes += stats_.wakes;
    g_totals.reopens += stats_.reopens;
    g_totals.crash_reopens += stats_.crash_reopens;
    g_totals.below_pending += stats_.below_pending;
  }

 private:
  // ---- Helpers ----

  std::int64_t now() const {
    // Whole seconds of the manual wall clock. This is the unit of start_time and
    // running_expired_seconds in expect_poll.
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall()).count();
  }
  Path root() const { return dirs_.back()->path(); }
  // "raw" is the second name every dataset is created and opened with.
  Path state_path(const ModelDataset& d, const Group& g) const {
    return root() / d.name / "raw" / "queue" / g.name;
  }

  Bytes data() {
    // About one call in ten gives an empty record. Otherwise it gives 1 to 60 bytes (80%) or 1 to
    // 1500 bytes, with noise seeded from the run's generator so that a seed repeats exactly.
    const std::size_t n = pick(10) == 0 ? 0 : 1 + pick(chance(0.8) ? 60 : 1500);
    return noise(n, static_cast<std::uint32_t>(rng_()));
  }

  ModelDataset& pick_dataset() { return datasets_[pick(datasets_.size())]; }

  // ---- Store and datasets ----

  void open_store() {
    // If the open fails, check_ok records the failure and ok_ ends the run; store_ keeps its
    // previous value.
    auto s = Store::open(root(), config_.build());
    if (check_ok(s, "open store")) store_ = std::move(*s);
  }

  void create_dataset(int i) {
    ModelDataset d;
    d.name = "d" + std::to_string(i);
    d.continuous = chance(0.5);
    DatasetOptionsBuilder b;
    const std::uint64_t data_size = chance(0.5) ? 8192 : 65536;
    // index_continuous follows d.continuous so that rewritable() predicts which writes below the
    // latest succeed. The segment sizes and compression are randomized per dataset.
    b.data_segment_size(data_size)
        .initial_data_segment_size(4096)
        .index_segment_size(chance(0.5) ? 4096 : 8192)
        .initial_index_segment_size(4096)
        .compress_type(static_cast<std::uint8_t>(pick(2)))
        .compress_level(1)
        .index_continuous(d.continuous ? 1 : 0)
        .enable_journal(false);
    op_ = "create " + d.name;
    auto h = store_->create_dataset(d.name, "raw", b);
    // A dataset whose creation fails is never added, and the run stops anyway.
    if (!check_ok(h, op_)) return;
    d.handle = *h;
    datasets_.push_back(std::move(d));
  }

  // The handle is opened lazily after a close or reopen. The latest timestamp it reports must
  // equal the model's, which catches records lost or gained across reopens and crash copies.
  DatasetHandle* handle(ModelDataset& d) {
    if (d.handle) return &*d.handle;
    auto h = store_->open_dataset(d.name, "raw");
    if (!check_ok(h, "open " + d.name)) return nullptr;
    if (h->latest_timestamp() != d.latest) {
      fail(fmt::format("opened {} with latest {}, expected {}", d.name,
                       h->latest_timestamp().value_or(-1), d.latest.value_or(-1)));
      return nullptr;
    }
    d.handle = *h;
    return &*d.handle;
  }

  // A queue opened here has no open groups. Groups come back only through open_handle or drain,
  // which load their state files.
  DatasetQueue* queue(ModelDataset& d) {
    if (d.queue) return &*d.queue;
    DatasetHandle* h = handle(d);
    if (h == nullptr) return nullptr;
    auto q = h->open_queue();
    if (!check_ok(q, "open queue " + d.name)) return nullptr;
    d.queue = std::move(*q);
    return &*d.queue;
  }

  // ---- Writes ----

  // A new latest record was written: every callback in force runs once.
  void woke(ModelDataset& d) {
    // Only groups open on an attached queue have callbacks in force. Each Wake in a group's list,
    // including those of released handles, expects one more run.
    if (!d.queue) return;
    for (Group& g : d.groups) {
      if (!g.open) continue;
      for (auto& w : g.wakes) ++w->expected;
    }
  }

  void new_record(ModelDataset& d, std::int64_t ts, Bytes bytes) {
    d.records[ts] = std::move(bytes);
    d.entries.insert(ts);
    if (!d.first) d.first = ts;
    d.latest = ts;
    woke(d);
  }

  // A push must land at latest + 1, or at 1 on an empty dataset. Example: latest 41 gives 42.
  void push(ModelDataset& d, int n) {
    DatasetQueue* q = queue(d);
    if (q == nullptr) return;
    for (int i = 0; i < n && ok_; ++i) {
      Bytes bytes = data();
      op_ = "push " + d.name;
      auto ts = q->push(bytes);
      if (!check_ok(ts, op_)) return;
      const std::int64_t want = d.latest ? *d.latest + 1 : 1;
      if (*ts != want) {
        fail(fmt::format("pushed at {}, expected {}", *ts, want));
        return;
      }
      new_record(d, *ts, std::move(bytes));
    }
  }

  // A plain write at the latest + 1 + gap: the gap leaves no entries in
  // sparse mode and fillers in continuous mode.
  void write_new(ModelDataset& d) {
    // Example: latest 7 and pick(4) = 2 write at 10, leaving 8 and 9 with no entries in sparse
    // mode. An empty dataset starts at 1 to 3 before the gap is added.
    DatasetHandle* h = handle(d);
    if (h == nullptr) return;
    const std::int64_t ts = (d.latest ? *d.latest + 1 : 1 + static_cast<std::int64_t>(pick(3))) +
                            static_cast<std::int64_t>(pick(4));
    Bytes bytes = data();
    op_ = fmt::format("write new {} at {}", d.name, ts);
    if (!check_ok(h->write(ts, bytes), op_)) return;
    new_record(d, ts, std::move(bytes));
  }

  // A timestamp below or at the latest, most often one a group holds.
  std::optional<std::int64_t> older_target(ModelDataset& d) {
    // Six times in ten the target is drawn from the timestamps existing groups hold, meaning their
    // entries and watermarks. Rewrites and deletes then hit records a group cares about. Otherwise
    // the target is uniform over first..latest.
    if (!d.latest) return std::nullopt;
    if (chance(0.6)) {
      std::vector<std::int64_t> held;
      for (const Group& g : d.groups) {
        const QueueStateValues& v = g.open ? g.live : g.durable;
        if (!g.exists) continue;
        for (const PendingEntry& e : v.entries) held.push_back(e.timestamp);
        if (v.processed_ts != kI64Min) held.push_back(v.processed_ts);
      }
      if (!held.empty()) return held[pick(held.size())];
    }
    const std::int64_t lo = d.first.value_or(1);
    // Example: first 3 and latest 7 give 3 + pick(5), so 3 to 7.
    return lo + static_cast<std::int64_t>(pick(static_cast<std::uint64_t>(*d.latest - lo + 1)));
  }

  void rewrite(ModelDataset& d) {
    DatasetHandle* h = handle(d);
    if (h == nullptr) return;
    const std::optional<std::int64_t> ts = older_target(d);
    // A held timestamp above the latest is skipped rather than written.
    if (!ts || *ts > *d.latest) return;
    Bytes bytes = data();
    op_ = fmt::format("rewrite {} at {}", d.name, *ts);
    Status st = h->write(*ts, bytes);
    // A write at the latest or at a rewritable timestamp must succeed. Any other write below the
    // latest must be refused with NotFound.
    if (*ts == *d.latest || d.rewritable(*ts)) {
      if (!check_ok(st, op_)) return;
      // A deleted record coming back. The statistic counts open groups whose pending list reaches
      // past it, so the record reappears below a pending one. Groups whose watermark already
      // covers it are skipped.
      if (!d.records.contains(*ts)) {
        for (const Group& g : d.groups) {
          if (g.open && *ts <= g.live.processed_ts) continue;
          if (g.open && !g.live.entries.empty() && *ts < g.live.entries.back().timestamp) {
            ++stats_.below_pending;
          }
        }
      }
      d.records[*ts] = std::move(bytes);
      d.entries.insert(*ts);
    } else {
      check_refused(st, ErrorKind::NotFound, op_);
    }
  }

  void delete_one(ModelDataset& d) {
    DatasetHandle* h = handle(d);
    if (h == nullptr) return;
    const std::optional<std::int64_t> ts = older_target(d);
    // Only records that currently exist are deleted, and the index entry is kept in the model.
    if (!ts || !d.records.contains(*ts)) return;
    op_ = fmt::format("delete {} at {}", d.name, *ts);
    if (!check_ok(h->delete_record(*ts), op_)) return;
    d.records.erase(*ts);
  }

  // ---- Groups ----

  void open_handle(ModelDataset& d) {
    // Names g0 to g3. A known group reuses its last config six times in ten, so joins and reopens
    // succeed more often than they are refused.
    DatasetQueue* q = queue(d);
    if (q == nullptr) return;
    static constexpr std::uint16_t kExpire[] = {0, 2, 5};
    static constexpr std::uint8_t kRetries[] = {0, 1, 3};
    const std::string name = "g" + std::to_string(pick(4));
    Group* g = d.group(name);
    ConsumerGroupConfig config{kExpire[pick(3)], kRetries[pick(3)]};
    if (g != nullptr && chance(0.6)) config = g->config;
    op_ = fmt::format("open {}/{} ({}, {})", d.name, name, config.running_expired_seconds,
                      int{config.max_retry_count});
    auto c = q->open_consumer(name, config);
    if (g != nullptr && g->open && !(g->config == config)) {
      check_refused(c, ErrorKind::InvalidData, op_);
      return;
    }
    if (!check_ok(c, op_)) return;
    if (g == nullptr) {
      d.groups.push_back(Group{.name = name, .config = config});
      g = &d.groups.back();
    }
    // The first handle opens the group. A new file starts at the latest record (or kI64Min) with
    // no entries. An existing file is loaded instead. durable takes the loaded form too, so
    // check_group expects the file read back after this step to hold it.
    if (!g->open) {
      if (!g->exists) {
        g->exists = true;
        g->durable = QueueStateValues{.processed_ts = d.latest.value_or(kI64Min), .entries = {}};
      }
      g->durable = loaded(g->durable);
      g->live = g->durable;
      g->open = true;
      g->config = config;
    }
    g->handles.push_back(Handle{std::move(*c), nullptr});
  }

  // Picks uniformly among every handle of every group of `d` and returns its group through `out`.
  // It returns nullptr when there are none.
  Handle* pick_handle(ModelDataset& d, Group** out) {
    std::vector<std::pair<Group*, Handle*>> all;
    for (Group& g : d.groups) {
      for (Handle& h : g.handles) all.push_back({&g, &h});
    }
    if (all.empty()) return nullptr;
    auto [g, h] = all[pick(all.size())];
    *out = g;
    return h;
  }

  // The delivery one poll must make at `t`, applied to the model: nullopt
  // for nothing; PendingFull reported through `full`.
  std::optional<std::int64_t> expect_poll(ModelDataset& d, Group& g, std::int64_t t, bool& full,
                                          bool& again) {
    QueueStateValues& v = g.live;
    full = false;
    again = false;
    // The first pending entry in timestamp order that is unstarted, or expired (expiry 0 means
    // never), is redelivered. If it has already reached max_retry_count (0 means no limit), it is
    // marked acknowledged instead and the search goes on. Example: expiry 5 and start 100 give an
    // eligible entry at 105 but not at 104.
    for (;;) {
      std::optional<std::int64_t> picked;
      for (PendingEntry& e : v.entries) {
        if (e.status != PendingEntry::kPending) continue;
        const bool eligible =
            e.start_time == 0 || (g.config.running_expired_seconds != 0 &&
                                  t - e.start_time >= g.config.running_expired_seconds);
        if (!eligible) continue;
        if (g.config.max_retry_count != 0 && e.retry_count >= g.config.max_retry_count) {
          e.status = PendingEntry::kAcked;
          ++stats_.given_up;
          continue;
        }
        // The count saturates at 255 instead of wrapping the uint8. A first delivery has count 0,
        // so max 1 allows exactly one redelivery.
        e.retry_count = static_cast<std::uint8_t>(std::min(255, e.retry_count + 1));
        e.start_time = t;
        picked = e.timestamp;
        break;
      }
      // Given-up heads are popped after each pass, so the watermark can advance before the next
      // search.
      pop_done_prefix(v);
      if (!picked) break;
      // A redelivery whose record has gone is given up at once and the
      // selection goes on.
      if (d.records.contains(*picked)) {
        again = true;
        return picked;
      }
      entry_of(v, *picked)->status = PendingEntry::kAcked;
      ++stats_.given_up;
      pop_done_prefix(v);
    }
    // The new delivery is the first record above the watermark without an entry. Deleted records
    // and gaps are skipped because they are absent from `records`. Example: processed 4 with 5 and
    // 6 pending and records 5, 6, 8 delivers 8.
    auto it = d.records.upper_bound(v.processed_ts);
    while (it != d.records.end() && entry_of(v, it->first) != nullptr) ++it;
    if (it == d.records.end()) return std::nullopt;
    // Full is reported only when there is a record to deliver. A group at capacity with nothing
    // new polls empty.
    if (v.entries.size() >= kPendingCapacity) {
      full = true;
      return std::nullopt;
    }
    const PendingEntry e{.timestamp = it->first, .start_time = t, .status = 0, .retry_count = 0};
    // The entry is inserted in timestamp order. pop_done_prefix and the redelivery search both
    // depend on that order.
    v.entries.insert(std::lower_bound(v.entries.begin(), v.entries.end(), e,
                                      [](const PendingEntry& a, const PendingEntry& b) {
                                        return a.timestamp < b.timestamp;
                                      }),
                     e);
    return it->first;
  }

  void poll(ModelDataset& d, Group& g, Handle& h, int times) {
    for (int i = 0; i < times && ok_; ++i) {
      bool full = false;
      bool again = false;
      // The model is advanced before the real call. A failure after this leaves the model ahead,
      // but the run stops anyway.
      const std::optional<std::int64_t> want = expect_poll(d, g, now(), full, again);
      op_ = fmt::format("poll {}/{}", d.name, g.name);
      // try_poll and poll with a zero wait are expected to give the same answer.
      auto got = chance(0.5) ? h.consumer.try_poll() : h.consumer.poll(milliseconds(0));
      if (full) {
        ++stats_.pending_full;
        check_refused(got, ErrorKind::PendingFull, op_);
        return;
      }
      if (!check_ok(got, op_)) return;
      if (!want) {
        if (got->has_value()) {
          fail(fmt::format("delivered {}, expected nothing", (*got)->timestamp));
        }
        return;
      }
      if (!got->has_value()) {
        fail(fmt::format("delivered nothing, expected {}", *want));
        return;
      }
      if ((*got)->timestamp != *want) {
        fail(fmt::format("delivered {}, expected {}", (*got)->timestamp, *want));
        return;
      }
      if ((*got)->data != d.records[*want]) {
        fail(fmt::format("record {} delivered with other data", *want));
        return;
      }
      ++stats_.deliveries;
      if (again) ++stats_.redeliveries;
      // About three deliveries in ten are acknowledged at once, so pending lists also grow and
      // expire.
      if (chance(0.3)) ack(g, h, *want);
    }
  }

  void ack(Group& g, Handle& h, std::int64_t ts) {
    op_ = fmt::format("ack {} at {}", g.name, ts);
    Status st = h.consumer.ack(ts);
    PendingEntry* e = entry_of(g.live, ts);
    // An ack is refused with NotFound when no entry has the timestamp. That covers timestamps
    // already popped below the watermark and unknown ones. A repeated ack of an acknowledged entry
    // still waiting behind a pending one succeeds.
    if (e == nullptr) {
      check_refused(st, ErrorKind::NotFound, op_);
      return;
    }
    if (!check_ok(st, op_)) return;
    ++stats_.acks;
    e->status = PendingEntry::kAcked;
    pop_done_prefix(g.live);
  }

  // Right, repeated and unknown acknowledgements.
  void ack_some(ModelDataset& d) {
    Group* g = nullptr;
    Handle* h = pick_handle(d, &g);
    if (h == nullptr) return;
    const unsigned r = pick(10);
    std::int64_t ts = 0;
    // An empty pending list sends r below 6 to the watermark branch. An absent watermark acks 0.
    if (r < 6 && !g->live.entries.empty()) {
      ts = g->live.entries[pick(g->live.entries.size())].timestamp;
    } else if (r < 8) {
      ts = g->live.processed_ts == kI64Min ? 0 : g->live.processed_ts - (pick(2) == 0 ? 0 : 1);
    } else {
      // Above the latest record, where no group can hold an entry.
      ts = d.latest.value_or(0) + 1 + static_cast<std::int64_t>(pick(3));
    }
    ack(*g, *h, ts);
  }

  // The group left the queue's tables: its handles are closed and its
  // callbacks cleared.
  void group_gone(Group& g) {
    // Closed consumers are kept for late() to probe. The callbacks stop expecting runs but stay in
    // wakes_, so any run after this is counted as a failure.
    g.open = false;
    for (Handle& h : g.handles) closed_.push_back(std::move(h.consumer));
    g.handles.clear();
    for (auto& w : g.wakes) w->live = false;
    g.wakes.clear();
  }

  // Released and written at once.
  void close_flush(Group& g) {
    // Closing releases running entries and writes the file at once, so durable becomes the
    // released live state.
    release_running(g.live);
    g.durable = g.live;
  }

  void close_group(ModelDataset& d) {
    Group* g = nullptr;
    Handle* h = pick_handle(d, &g);
    if (h == nullptr) return;
    op_ = "close group " + g->name;
    // Closing any one handle closes the whole group, so every handle goes and the state is
    // written.
    if (!check_ok(h->consumer.close(), op_)) return;
    close_flush(*g);
    group_gone(*g);
  }

  void drop_group(ModelDataset& d) {
    DatasetQueue* q = queue(d);
    if (q == nullptr) return;
    // g4 is never opened, so dropping it always expects ConsumerGroupNotFound.
    const std::string name = "g" + std::to_string(pick(5));
    op_ = "drop " + name;
    Status st = q->drop_consumer(name);
    Group* g = d.group(name);
    if (g == nullptr || !g->exists) {
      check_refused(st, ErrorKind::ConsumerGroupNotFound, op_);
      return;
    }
    if (!check_ok(st, op_)) return;
    if (g->open) group_gone(*g);
    // The file is deleted, so check_group now expects it gone and the next open starts fresh.
    g->exists = false;
  }

  void release_handle(ModelDataset& d) {
    Group* g = nullptr;
    Handle* h = pick_handle(d, &g);
    if (h == nullptr) return;
    // Its callback stays in force through the group.
    const auto at = static_cast<std::ptrdiff_t>(h - g->handles.data());
    g->handles.erase(g->handles.begin() + at);
  }

  void callback(ModelDataset& d) {
    Group* g = nullptr;
    Handle* h = pick_handle(d, &g);
    if (h == nullptr) return;
    // Half the time a live callback is cleared. Otherwise a new registration is tried, which a
    // handle that already has a live callback must refuse.
    if (h->wake && h->wake->live && chance(0.5)) {
      op_ = "clear callback " + g->name;
      if (!check_ok(h->consumer.poll_callback(std::nullopt), op_)) return;
      h->wake->live = false;
      std::erase(g->wakes, h->wake);
      return;
    }
    auto w = std::make_shared<Wake>();
    std::shared_ptr<std::int64_t> count = w->count;
    op_ = "register callback " + g->name;
    Status st = h->consumer.poll_callback(make_wake_callback([count] { ++*count; }));
    if (h->wake && h->wake->live) {
      check_refused(st, ErrorKind::InvalidData, op_);
      return;
    }
    if (!check_ok(st, op_)) return;
    w->live = true;
    h->wake = w;
    g->wakes.push_back(w);
    wakes_.push_back(w);
  }

  void flush_group(ModelDataset& d) {
    Group* g = nullptr;
    Handle* h = pick_handle(d, &g);
    if (h == nullptr) return;
    op_ = "consumer flush " + g->name;
    // A consumer flush writes the group's file at once.
    if (check_ok(h->consumer.flush(), op_)) g->durable = g->live;
  }

  // Every group's changes reach its file.
  void flushed(ModelDataset& d) {
    for (Group& g : d.groups) {
      // Closed groups' files were already written when they closed, so only open groups change.
      if (g.open) g.durable = g.live;
    }
  }

  // The queue closes with every group.
  void queue_closed(ModelDataset& d) {
    for (Group& g : d.groups) {
      if (!g.open) continue;
      close_flush(g);
      group_gone(g);
    }
    // The closed queue is kept so that late() can check that it refuses work.
    if (d.queue) stale_queues_.push_back(std::move(*d.queue));
    d.queue.reset();
  }

  void close_queue(ModelDataset& d) {
    if (!d.queue) return;
    op_ = "close queue " + d.name;
    if (chance(0.2)) {
      DatasetHandle* h = handle(d);
      if (h == nullptr) return;
      // While a queue is attached, a second open_queue on the dataset must be refused.
      check_refused(h->open_queue(), ErrorKind::QueueAlreadyOpen, "second queue");
    }
    if (!check_ok(d.queue->close(), op_)) return;
    queue_closed(d);
  }

  void close_dataset(ModelDataset& d) {
    if (!d.handle) return;
    op_ = "close " + d.name;
    // Closing the dataset closes its queue. The handle is reset so the next access reopens it
    // through the store.
    if (!check_ok(d.handle->close(), op_)) return;
    queue_closed(d);
    d.handle.reset();
  }

  // What closed handles and queues answer.
  void late(ModelDataset& d) {
    if (!closed_.empty()) {
      const std::size_t i = pick(closed_.size());
      DatasetQueueConsumer& c = closed_[i];
      op_ = "closed consumer";
      // Each operation on a closed consumer must report QueueClosed. Half the probed handles are
      // then forgotten, so the list stays short.
      switch (pick(4)) {
        case 0: check_refused(c.try_poll(), ErrorKind::QueueClosed, op_); break;
        case 1: check_refused(c.ack(d.latest.value_or(1)), ErrorKind::QueueClosed, op_); break;
        case 2: check_refused(c.inspect(), ErrorKind::QueueClosed, op_); break;
        default:
          check_refused(c.poll_callback(make_wake_callback([] {})), ErrorKind::QueueClosed, op_);
      }
      if (chance(0.5)) closed_.erase(closed_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!stale_queues_.empty()) {
      op_ = "closed queue";
      DatasetQueue& q = stale_queues_[pick(stale_queues_.size())];
      check_refused(q.push(bytes_of("late")), ErrorKind::QueueClosed, op_);
      check_refused(q.open_consumer("g0", ConsumerGroupConfig{0, 0}), ErrorKind::QueueClosed, op_);
      // Only the five most recent stale queues are kept.
      if (stale_queues_.size() > 4) stale_queues_.erase(stale_queues_.begin());
    }
  }

  // ---- Store ----

  void tick(bool idle) {
    op_ = idle ? "idle tick" : "tick";
    // 61 seconds passes the idle timeout and every expiry (at most 5), so running entries become
    // eligible again.
    if (idle) clock_.advance(std::chrono::seconds(61));
    if (!check_ok(store_->tick_background_tasks(), op_)) return;
    for (ModelDataset& d : datasets_) flushed(d);
  }

  // The store closes in order (every dataset closed, most after a flush),
  // or a copy of its directory taken now is opened instead, as a process
  // killed here would leave it.
  void reopen(bool crash) {
    op_ = crash ? "crash reopen" : "reopen";
    ++stats_.reopens;
    // The copy holds only what flushes and closes have written, which is each group's durable
    // state. The old store's closing then writes into the old directory, so groups leave without
    // close_flush and durable stays as the copy holds it.
    if (crash) {
      ++stats_.crash_reopens;
      auto copy = std::make_unique<TempDir>();
      std::error_code ec;
      std::filesystem::copy(root(), copy->path(), std::filesystem::copy_options::recursive, ec);
      if (ec) {
        fail("copy: " + ec.message());
        return;
      }
      // The old store's own closing no longer concerns the copy.
      for (ModelDataset& d : datasets_) {
        for (Group& g : d.groups) {
          if (g.open) group_gone(g);
        }
        if (d.queue) stale_queues_.push_back(std::move(*d.queue));
        d.queue.reset();
      }
      close_everything();
      dirs_.push_back(std::move(copy));
    } else {
      for (ModelDataset& d : datasets_) {
        if (!d.handle) continue;
        // Half the time the dataset is flushed before closing. Closing then writes every open
        // group in any case.
        if (chance(0.5) && !check_ok(d.handle->flush(), "flush " + d.name)) return;
        flushed(d);
        close_dataset(d);
        if (!ok_) return;
      }
      close_everything();
    }
    open_store();
  }

  void close_everything() {
    // Handles and queues go before their datasets are closed, and the store goes last. Close
    // errors are ignored here.
    closed_.clear();
    stale_queues_.clear();
    for (ModelDataset& d : datasets_) {
      for (Group& g : d.groups) g.handles.clear();
      d.queue.reset();
      if (d.handle) (void)d.handle->close();
      d.handle.reset();
    }
    store_.reset();
  }

  // ---- Steps ----

  void one_step() {
    ModelDataset& d = pick_dataset();
    // r in 0..999 picks a weighted step. Example: 0 to 129 pushes one record (13%), and 370 to 559
    // polls (19%), opening a handle when the dataset has none.
    const unsigned r = pick(1000);
    if (r < 130) {
      push(d, 1);
    } else if (r < 160) {
      push(d, 10 + static_cast<int>(pick(50)));
    } else if (r < 230) {
      write_new(d);
    } else if (r < 260) {
      DatasetHandle* h = handle(d);
      if (h == nullptr || !d.latest) return;
      Bytes bytes = data();
      op_ = "correct latest " + d.name;
      if (check_ok(h->write(*d.latest, bytes), op_)) {
        // Overwriting the latest makes no new latest record, so no callback runs are expected.
        d.records[*d.latest] = std::move(bytes);
        d.entries.insert(*d.latest);
      }
    } else if (r < 320) {
      rewrite(d);
    } else if (r < 370) {
      delete_one(d);
    } else if (r < 560) {
      Group* g = nullptr;
      Handle* h = pick_handle(d, &g);
      if (h == nullptr) {
        open_handle(d);
        return;
      }
      // Usually 1 to 8 polls. One time in ten up to 240, enough to pass kPendingCapacity when
      // nothing is acknowledged.
      poll(d, *g, *h, 1 + static_cast<int>(pick(chance(0.1) ? 240 : 8)));
    } else if (r < 680) {
      for (int i = 0, n = 1 + static_cast<int>(pick(6)); i < n && ok_; ++i) ack_some(d);
    } else if (r < 730) {
      // Past the longest expiry now and then.
      clock_.advance(std::chrono::seconds(chance(0.3) ? 6 : pick(3)));
    } else if (r < 780) {
      open_handle(d);
    } else if (r < 795) {
      release_handle(d);
    } else if (r < 830) {
      callback(d);
    } else if (r < 850) {
      close_group(d);
    } else if (r < 860) {
      drop_group(d);
    } else if (r < 875) {
      flush_group(d);
    } else if (r < 890) {
      close_queue(d);
    } else if (r < 910) {
      DatasetHandle* h = handle(d);
      if (h == nullptr) return;
      op_ = "flush " + d.name;
      if (check_ok(h->flush(), op_)) flushed(d);
    } else if (r < 920) {
      close_dataset(d);
    } else if (r < 935) {
      DatasetHandle* h = handle(d);
      if (h == nullptr) return;
      op_ = "close idle " + d.name;
      if (check_ok(h->close_idle(), op_)) flushed(d);
    } else if (r < 950) {
      tick(chance(0.3));
    } else if (r < 965) {
      late(d);
    } else if (r < 980) {
      reopen(false);
    } else {
      reopen(true);
    }
  }

  void check_all() {
    op_ = "check";
    for (ModelDataset& d : datasets_) {
      for (Group& g : d.groups) {
        check_group(d, g);
        if (!ok_) return;
      }
    }
    for (const auto& w : wakes_) {
      if (*w->count != w->expected) {
        fail(fmt::format("a callback ran {} times, expected {}", *w->count, w->expected));
        return;
      }
    }
  }

  // The file must decode, equal durable and report nothing dropped. A random handle's inspect of
  // an open group must equal live and the config.
  void check_group(ModelDataset& d, Group& g) {
    const Path path = state_path(d, g);
    const std::string what = d.name + "/" + g.name;
    if (!g.exists) {
      if (std::filesystem::exists(path)) fail(what + ": state file left after its drop");
      return;
    }
    auto bytes = read_file(path);
    if (!check_ok(bytes, what + " state file")) return;
    auto decoded = queue_state_file::decode(*bytes);
    if (!check_ok(decoded, what + " state file")) return;
    const QueueStateValues* file = &decoded->values;
    if (*file != g.durable || decoded->dropped != 0) {
      fail(what + ": file holds " + describe(*file) + ", expected " + describe(g.durable));
      return;
    }
    if (!g.open || g.handles.empty()) return;
    auto in = g.handles[pick(g.handles.size())].consumer.inspect();
    if (!check_ok(in, what + " inspect")) return;
    const QueueStateValues got{.processed_ts = in->processed_ts, .entries = in->pending};
    if (got != g.live) {
      fail(what + ": group holds " + describe(got) + ", expected " + describe(g.live));
      return;
    }
    if (in->running_expired_seconds != g.config.running_expired_seconds ||
        in->max_retry_count != g.config.max_retry_count) {
      fail(what + ": inspect reports another config");
    }
  }

  // Every group, opened again, takes what is left, acknowledging all of it:
  // each group ends with nothing pending.
  void drain() {
    for (ModelDataset& d : datasets_) {
      for (Group& g : d.groups) {
        if (!g.exists || !ok_) continue;
        if (!g.open) {
          DatasetQueue* q = queue(d);
          if (q == nullptr) return;
          op_ = "drain open " + g.name;
          auto c = q->open_consumer(g.name, g.config);
          if (!check_ok(c, op_)) return;
          g.durable = loaded(g.durable);
          g.live = g.durable;
          g.open = true;
          g.handles.push_back(Handle{std::move(*c), nullptr});
        }
        Handle& h = g.handles.front();
        // At most 2000 polls per group. Each delivery is acknowledged, so the pending list empties
        // and the watermark reaches the last record unless PendingFull stops the loop.
        for (int i = 0; i < 2000 && ok_; ++i) {
          bool full = false;
          bool again = false;
          const std::optional<std::int64_t> want = expect_poll(d, g, now(), full, again);
          op_ = "drain " + g.name;
          auto got = h.consumer.try_poll();
          if (full) {
            check_refused(got, ErrorKind::PendingFull, op_);
            break;
          }
          if (!check_ok(got, op_)) return;
          const std::optional<std::int64_t> got_ts =
              got->has_value() ? std::optional((*got)->timestamp) : std::nullopt;
          if (got_ts != want) {
            fail(fmt::format("delivered {}, expected {}", got_ts.value_or(-1), want.value_or(-1)));
            return;
          }
          if (!want) break;
          ack(g, h, *want);
        }
        if (ok_) check_group(d, g);
      }
    }
  }

  const int steps_;
  ManualClock clock_;
  std::optional<ScopedClock> scoped_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
  StoreConfigBuilder config_;
  std::unique_ptr<Store> store_;
  std::vector<ModelDataset> datasets_;
  // Consumers of groups that left the queue, probed by late() until forgotten or the store closes.
  std::vector<DatasetQueueConsumer> closed_;
  std::vector<DatasetQueue> stale_queues_;
  // Every Wake ever registered in this run, checked after each step and totalled at the end.
  std::vector<std::shared_ptr<Wake>> wakes_;
  Stats stats_;
};

TEST(DatasetQueueModelTest, GroupsDeliverAndKeepExactlyWhatTheModelExpects) {
  g_totals = {};
  // Six seeds of 600 steps by default, unless the KELVARAN_QUEUE_MODEL variables named in the
  // header widen the hunt.
  run_model_seeds<ModelRun>("KELVARAN_QUEUE_MODEL", 6, 600);
  // The run is only worth something if it reached what it is for.
  EXPECT_GT(g_totals.deliveries, 0u);
  // Redeliveries need expiry, which only the clock steps and idle ticks bring about.
  EXPECT_GT(g_totals.redeliveries, 0u);
  EXPECT_GT(g_totals.acks, 0u);
  EXPECT_GT(g_totals.reopens, 0u);
  fmt::print(
      "dataset queue model: {} deliveries ({} again, {} given up), {} pending full, {} acks, "
      "{} refusals, {} callback runs, {} reopens ({} from a copy), {} filled in below a pending "
      "record\n",
      g_totals.deliveries, g_totals.redeliveries, g_totals.given_up, g_totals.pending_full,
      g_totals.acks, g_totals.refusals, g_totals.wakes, g_totals.reopens, g_totals.crash_reopens,
      g_totals.below_pending);
}

}  // namespace
}  // namespace kelvaran::testing
