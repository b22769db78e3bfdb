// Allocation failures swept over a fixed engine workload. This program
// replaces the global operator new: once armed it counts allocations and
// fails the N-th one, as std::bad_alloc or, for the nothrow forms, nullptr.
// For each operation of the workload and each N, a forked child runs the
// workload up to that operation with the failure armed inside it, then uses
// the store-wide machinery (opens, creates and lists datasets, ticks), closes
// what it opened and exits. The parent then requires that the child was not
// killed by a signal (std::terminate from an allocation on a noexcept path),
// that none of that met a lock the failure had poisoned, opens the store
// again with nothing armed and checks that what the child was told had
// succeeded is there and whole, and that an operation that failed left
// either the state before it or the state after it.
//
// The default run tries a spread of N per operation; KELVARAN_ALLOC_FAIL_FULL=1
// tries every N, and KELVARAN_ALLOC_FAIL_STEP=<name> picks one operation.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataset/cursor.h"
#include "dataset_queue/dataset_queue.h"
#include "journal/queue.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "util/byte_pool.h"
#include "util/fault.h"
#include "util/thread_pool.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<std::uint64_t> g_count{0};
std::atomic<std::uint64_t> g_fail_at{0};  // 0: count only
std::atomic<bool> g_fired{false};
std::atomic<bool> g_sticky{false};  // every allocation from the N-th on fails

bool fail_this_one() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  const std::uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t at = g_fail_at.load(std::memory_order_relaxed);
  if (at == 0 || n < at || (n > at && !g_sticky.load(std::memory_order_relaxed))) return false;
  g_fired.store(true, std::memory_order_relaxed);
  return true;
}

void* plain(std::size_t n) { return fail_this_one() ? nullptr : std::malloc(n ? n : 1); }

void* aligned(std::size_t n, std::align_val_t a) {
  if (fail_this_one()) return nullptr;
  void* p = nullptr;
  const std::size_t align = std::max(static_cast<std::size_t>(a), sizeof(void*));
  return ::posix_memalign(&p, align, n ? n : 1) == 0 ? p : nullptr;
}

void* or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// The compiler cannot see that these pair with the malloc above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return or_throw(plain(n)); }
void* operator new[](std::size_t n) { return or_throw(plain(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return plain(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return plain(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kelvaran {
namespace {

using testing::bytes_of;
using testing::child_exit;
using testing::env_or;
using testing::noise;
using testing::sealed_record;
using testing::small_store_config;
using testing::TempDir;
using testing::value_or_throw;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr int kFillCount = 200;

// Every tick flushes, so that the tick runs the store's flush.
StoreConfig store_config() { return small_store_config().flush_interval(Duration{0, 1}).build(); }

DatasetOptionsBuilder main_options() {
  DatasetOptionsBuilder b;
  b.enable_journal(true);
  return b;
}

// Small segments, so that a later timestamp leaves whole segments behind it.
DatasetOptionsBuilder aged_options() {
  DatasetOptionsBuilder b;
  b.data_segment_size(64u << 10)
      .initial_data_segment_size(64u << 10)
      .index_segment_size(4096)
      .initial_index_segment_size(4096)
      .retention_window(250)
      .timestamp_units_per_second(0);
  return b;
}

// What the store should hold. Operations that leave nothing to look at
// after a reopen (reads, flushes) do not change it.
struct Model {
  bool main = false, aged = false, queue_ds = false;
  std::map<std::int64_t, std::optional<Bytes>> records;  // main: absent value = deleted
  std::optional<std::int64_t> latest;
  std::vector<std::int64_t> aged_visible;
  std::map<std::int64_t, Bytes> pushed;  // queue dataset
  bool group = false, journal_group = false;
  std::int64_t group_next = 1;  // what the group's next poll gives after a reopen
  bool journal_acked = false;   // the journal group's first delivery
};

// Everything the workload holds open.
struct Session {
  Path dir;
  std::unique_ptr<Store> store;
  std::optional<DatasetHandle> main, aged, queue_ds;
  std::optional<DatasetQueue> queue;
  std::optional<DatasetQueueConsumer> group;
  std::optional<JournalQueue> journal_queue;
  std::optional<JournalQueueConsumer> journal_group;

  void drop_all() {
    journal_group.reset();
    journal_queue.reset();
    group.reset();
    queue.reset();
    queue_ds.reset();
    aged.reset();
    main.reset();
    store.reset();
  }
};

// How one operation ended.
enum class Ended { Ok, Failed, Wrong };
struct Outcome {
  Ended ended = Ended::Ok;
  std::string text;
};

bool g_target = false;  // arm the failure inside the current operation
// The sequence the journal group delivers first, learnt by the run without
// failures.
std::int64_t g_journal_first = 0;

// Runs `f` with the failure armed when this is the operation under test; a
// bad_alloc or an internal fault that leaves the engine counts as a failure.
template <class F>
auto armed(F&& f) -> std::optional<decltype(f())> {
  struct Disarm {
    ~Disarm() { g_armed.store(false); }
  } disarm;
  if (g_target) g_armed.store(true);
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const InternalFault&) {
    return std::nullopt;
  }
}

template <class R>
Outcome outcome_of(const std::optional<R>& r) {
  if (!r) return {Ended::Failed, "exception"};
  if (!*r) return {Ended::Failed, r->error().to_string()};
  return {};
}

Outcome wrong(std::string text) { return {Ended::Wrong, std::move(text)}; }

Outcome write_main(Session& s, std::int64_t ts, const Bytes& data) {
  return outcome_of(armed([&] { return s.main->write(ts, data); }));
}

// The main dataset's readable records, for comparing against the model.
std::map<std::int64_t, Bytes> visible(const Model& m) {
  std::map<std::int64_t, Bytes> out;
  for (const auto& [ts, v] : m.records) {
    if (v) out.emplace(ts, *v);
  }
  return out;
}

struct Step {
  std::string name;
  std::function<Outcome(Session&, const Model&)> run;
  std::function<void(Model&)> apply;  // what a success changes
};

const Bytes kBig = sealed_record(7);

// A wake callback keeps the queues' wake-up paths on every write.
WakeCallback wake_callback() {
  static std::atomic<int> calls{0};
  return std::make_shared<const std::function<void()>>([] { calls.fetch_add(1); });
}
const Bytes kFill = noise(1000, 5);

std::vector<Step> workload() {
  auto none = [](Model&) {};
  auto put = [](std::int64_t ts, Bytes v) {
    return [ts, v](Model& m) {
      m.records[ts] = v;
      if (!m.latest || ts > *m.latest) m.latest = ts;
    };
  };
  std::vector<Step> steps;
  steps.push_back({"open",
                   [](Session& s, const Model&) {
                     auto r = armed([&] { return Store::open(s.dir, store_config()); });
                     Outcome o = outcome_of(r);
                     if (o.ended == Ended::Ok) s.store = std::move(**r);
                     return o;
                   },
                   none});
  auto create = [](const char* name, DatasetOptionsBuilder options,
                   std::optional<DatasetHandle> Session::*slot, bool Model::*flag) {
    return Step{std::string("create ") + name,
                [=](Session& s, const Model&) {
                  auto r = armed([&] { return s.store->create_dataset(name, "raw", options); });
                  Outcome o = outcome_of(r);
                  if (o.ended == Ended::Ok) s.*slot = std::move(**r);
                  return o;
                },
                [=](Model& m) { m.*flag = true; }};
  };
  steps.push_back(create("main", main_options(), &Session::main, &Model::main));
  steps.push_back(create("aged", aged_options(), &Session::aged, &Model::aged));
  steps.push_back(create("queue", main_options(), &Session::queue_ds, &Model::queue_ds));
  steps.push_back({"journal queue open",
                   [](Session& s, const Model&) {
                     auto q = armed([&] { return s.store->open_journal_queue(); });
                     Outcome o = outcome_of(q);
                     if (o.ended != Ended::Ok) return o;
                     s.journal_queue = std::move(**q);
                     auto g = armed([&] { return s.journal_queue->open_consumer("j", {}); });
                     o = outcome_of(g);
                     if (o.ended != Ended::Ok) return o;
                     s.journal_group = std::move(**g);
                     return outcome_of(
                         armed([&] { return s.journal_group->poll_callback(wake_callback()); }));
                   },
                   [](Model& m) { m.journal_group = true; }});

  const auto write_step = [&](std::string name, std::int64_t ts, Bytes v) {
    steps.push_back({std::move(name),
                     [ts, v](Session& s, const Model&) { return write_main(s, ts, v); },
                     put(ts, v)});
  };
  write_step("write new", 10, bytes_of("ten"));
  write_step("write new 2", 20, bytes_of("twenty"));
  write_step("write correction", 20, bytes_of("twenty-two"));
  steps.push_back({"append",
                   [](Session& s, const Model&) {
                     return outcome_of(
                         armed([&] { return s.main->append(20, bytes_of("+more")); }));
                   },
                   put(20, bytes_of("twenty-two+more"))});
  write_step("write rewrite", 10, bytes_of("ten again"));
  write_step("write sealed", 25, kBig);
  write_step("write new 3", 30, bytes_of("thirty"));
  steps.push_back({"delete",
                   [](Session& s, const Model&) {
                     return outcome_of(armed([&] { return s.main->delete_record(30); }));
                   },
                   [](Model& m) { m.records[30] = std::nullopt; }});

  steps.push_back({"reads",
                   [](Session& s, const Model& m) {
                     for (const auto& [ts, v] : m.records) {
                       auto r = armed([&] { return s.main->read(ts); });
                       Outcome o = outcome_of(r);
                       if (o.ended != Ended::Ok) return o;
                       const std::optional<Bytes> got =
                           **r ? std::optional<Bytes>((**r)->data) : std::nullopt;
                       if (got != v) return wrong(fmt::format("read {} gave another value", ts));
                       auto len = armed([&] { return s.main->read_length(ts); });
                       o = outcome_of(len);
                       if (o.ended != Ended::Ok) return o;
                       if (**len != (v ? std::optional<std::uint32_t>(v->size()) : std::nullopt)) {
                         return wrong(fmt::format("read_length {} is wrong", ts));
                       }
                     }
                     auto latest = armed([&] { return s.main->read_latest(); });
                     Outcome o = outcome_of(latest);
                     if (o.ended != Ended::Ok) return o;
                     const auto expect = visible(m);
                     if (**latest && (**latest)->data != expect.at((**latest)->timestamp)) {
                       return wrong("read_latest gave another record");
                     }
                     return Outcome{};
                   },
                   none});
  for (bool backward : {false, true}) {
    steps.push_back({backward ? "cursor backward" : "cursor forward",
                     [backward](Session& s, const Model& m) {
                       auto c = armed([&] { return s.main->query(kMin, kMax); });
                       Outcome o = outcome_of(c);
                       if (o.ended != Ended::Ok) return o;
                       if (backward) (*c)->reverse();
                       std::vector<Record> got;
                       for (;;) {
                         auto r = armed([&] { return (*c)->next_record(); });
                         o = outcome_of(r);
                         if (o.ended != Ended::Ok) return o;
                         if (!**r) break;
                         got.push_back(std::move(***r));
                       }
                       const auto expect = visible(m);
                       std::vector<Record> want;
                       for (const auto& [ts, v] : expect) want.push_back({ts, v});
                       if (backward) std::reverse(want.begin(), want.end());
                       if (got != want) return wrong("the cursor walk gave other records");
                       return Outcome{};
                     },
                     none});
  }
  steps.push_back(
      {"flush",
       [](Session& s, const Model&) { return outcome_of(armed([&] { return s.main->flush(); })); },
       none});

  steps.push_back({"queue open",
                   [](Session& s, const Model&) {
                     auto q = armed([&] { return s.queue_ds->open_queue(); });
                     Outcome o = outcome_of(q);
                     if (o.ended != Ended::Ok) return o;
                     s.queue = std::move(**q);
                     auto g = armed([&] { return s.queue->open_consumer("g", {}); });
                     o = outcome_of(g);
                     if (o.ended != Ended::Ok) return o;
                     s.group = std::move(**g);
                     return outcome_of(
                         armed([&] { return s.group->poll_callback(wake_callback()); }));
                   },
                   [](Model& m) { m.group = true; }});
  for (std::int64_t i : {1, 2}) {
    steps.push_back({fmt::format("queue push {}", i),
                     [i](Session& s, const Model&) {
                       const Bytes v = bytes_of(fmt::format("p{}", i));
                       auto r = armed([&] { return s.queue->push(v); });
                       Outcome o = outcome_of(r);
                       if (o.ended == Ended::Ok && **r != i)
                         return wrong("push gave another timestamp");
                       return o;
                     },
                     [i](Model& m) { m.pushed[i] = bytes_of(fmt::format("p{}", i)); }});
  }
  steps.push_back({"queue poll",
                   [](Session& s, const Model&) {
                     auto r = armed([&] { return s.group->try_poll(); });
                     Outcome o = outcome_of(r);
                     if (o.ended != Ended::Ok) return o;
                     if (!**r || (**r)->timestamp != 1 || (**r)->data != bytes_of("p1")) {
                       return wrong("poll gave another record");
                     }
                     return o;
                   },
                   none});
  steps.push_back(
      {"queue ack",
       [](Session& s, const Model&) { return outcome_of(armed([&] { return s.group->ack(1); })); },
       [](Model& m) { m.group_next = 2; }});
  steps.push_back({"journal poll",
                   [](Session& s, const Model&) {
                     auto r = armed([&] { return s.journal_group->try_poll(); });
                     Outcome o = outcome_of(r);
                     if (o.ended != Ended::Ok) return o;
                     if (!**r) return wrong("the journal poll gave nothing");
                     if (g_journal_first == 0) g_journal_first = (**r)->sequence;
                     if ((**r)->sequence != g_journal_first) {
                       return wrong("the journal poll gave another record");
                     }
                     return o;
                   },
                   none});
  steps.push_back({"journal ack",
                   [](Session& s, const Model&) {
                     return outcome_of(
                         armed([&] { return s.journal_group->ack(g_journal_first); }));
                   },
                   [](Model& m) { m.journal_acked = true; }});
  steps.push_back({"fill aged",
                   [](Session& s, const Model&) {
                     for (std::int64_t ts = 0; ts < kFillCount; ++ts) {
                       Outcome o = outcome_of(armed([&] { return s.aged->write(ts, kFill); }));
                       if (o.ended != Ended::Ok) return o;
                     }
                     return Outcome{};
                   },
                   [](Model& m) {
                     for (std::int64_t ts = 0; ts < kFillCount; ++ts) m.aged_visible.push_back(ts);
                   }});
  steps.push_back({"write past retention",
                   [](Session& s, const Model&) {
                     return outcome_of(
                         armed([&] { return s.aged->write(1000, bytes_of("fresh")); }));
                   },
                   [](Model& m) { m.aged_visible = {1000}; }});
  steps.push_back({"reclaim",
                   [](Session& s, const Model&) {
                     auto r = armed([&] { return s.aged->reclaim_expired(); });
                     Outcome o = outcome_of(r);
                     if (o.ended == Ended::Ok && **r == 0) return wrong("reclaim deleted nothing");
                     return o;
                   },
                   none});
  steps.push_back({"drop",
                   [](Session& s, const Model&) {
                     Outcome o =
                         outcome_of(armed([&] { return s.store->drop_dataset("aged", "raw"); }));
                     if (o.ended == Ended::Ok) s.aged.reset();
                     return o;
                   },
                   [](Model& m) {
                     m.aged = false;
                     m.aged_visible.clear();
                   }});
  steps.push_back({"tick",
                   [](Session& s, const Model&) {
                     return outcome_of(armed([&] { return s.store->tick_background_tasks(); }));
                   },
                   none});
  steps.push_back({"close",
                   [](Session& s, const Model&) {
                     Outcome o;
                     const auto note = [&](const std::optional<Status>& r) {
                       if (o.ended == Ended::Ok) o = outcome_of(r);
                     };
                     note(armed([&] { return s.group->close(); }));
                     note(armed([&] { return s.queue->close(); }));
                     note(armed([&] { return s.journal_queue->close(); }));
                     for (auto* h : {&s.main, &s.aged, &s.queue_ds}) {
                       if (*h) note(armed([&] { return (*h)->close(); }));
                     }
                     armed([&] {
                       s.drop_all();
                       return 0;
                     });
                     return o;
                   },
                   none});
  steps.push_back({"reopen",
                   [](Session& s, const Model&) {
                     auto r = armed([&] { return Store::open(s.dir, store_config()); });
                     Outcome o = outcome_of(r);
                     if (o.ended != Ended::Ok) return o;
                     s.store = std::move(**r);
                     auto h = armed([&] { return s.store->open_dataset("main", "raw"); });
                     o = outcome_of(h);
                     if (o.ended != Ended::Ok) return o;
                     s.main = std::move(**h);
                     auto rec = armed([&] { return s.main->read(20); });
                     o = outcome_of(rec);
                     if (o.ended == Ended::Ok &&
                         (!**rec || (**rec)->data != bytes_of("twenty-two+more"))) {
                       return wrong("the reopened store reads another record");
                     }
                     return o;
                   },
                   none});
  return steps;
}

// The journal's latest sequence after each operation of a run without
// failures, and the allocations each made.
struct Baseline {
  std::vector<std::int64_t> journal_after;
  std::vector<std::uint64_t> allocations;
};

Baseline run_baseline(const std::vector<Step>& steps) {
  // Released decode buffers are kept for reuse, and a child inherits what
  // its parent kept: the baseline and every child start with none, so that
  // each counts the same allocations.
  byte_pool_trim();
  TempDir dir;
  Session s{.dir = dir.path()};
  Model m;
  Baseline b;
  std::int64_t journal = 0;
  g_target = true;
  for (const Step& step : steps) {
    g_count = 0;
    g_fail_at = 0;
    const Outcome o = step.run(s, m);
    b.allocations.push_back(g_count.load());
    if (o.ended != Ended::Ok) ADD_FAILURE() << step.name << ": " << o.text;
    step.apply(m);
    if (s.store && s.store->journal()) {
      if (auto l = s.store->journal_latest_sequence(); l && *l) journal = **l;
    }
    b.journal_after.push_back(journal);
  }
  g_target = false;
  s.drop_all();
  return b;
}

enum ChildCode : int {
  kSucceeded = 10,
  kFailed = 11,
  kNotReached = 12,  // the operation made fewer than N allocations
  kWrongResult = 13,
  kSetup = 14,
  kPoisoned = 15,  // closing what was open met a lock the failure poisoned
};

// The child: the workload up to `target` with allocation `n` of it failing,
// (or, sticky, every one from the N-th on), then everything closed with
// nothing armed.
[[noreturn]] void child(const Path& dir, const std::vector<Step>& steps, std::size_t target,
                        std::uint64_t n, bool sticky) {
  byte_pool_trim();
  Session s{.dir = dir};
  Model m;
  for (std::size_t i = 0; i < target; ++i) {
    const Outcome o = steps[i].run(s, m);
    if (o.ended != Ended::Ok) child_exit(kSetup, steps[i].name + ": " + o.text);
    steps[i].apply(m);
  }
  g_count = 0;
  g_fail_at = n;
  g_fired = false;
  g_sticky = sticky;
  g_target = true;
  const Outcome o = steps[target].run(s, m);
  g_target = false;
  const bool fired = g_fired.load();
  if (o.ended == Ended::Wrong) child_exit(kWrongResult, o.text);
  // Use the store and close what is open the way a program would, keeping
  // going past errors. A failed allocation must leave no store-wide lock
  // poisoned: these calls would then meet an internal fault, and the store
  // could not open, create or flush again until reopened.
  std::string poisoned;
  const auto quietly = [&](auto&& f) {
    try {
      (void)f();
    } catch (const InternalFault& e) {
      if (poisoned.empty()) poisoned = e.what();
    }
  };
  if (s.store) {
    quietly([&] { return s.store->open_dataset("main", "raw"); });
    quietly([&] { return s.store->create_dataset("spare", "raw"); });
    quietly([&] { return s.store->get_dataset_names(); });
    quietly([&] { return s.store->tick_background_tasks(); });
  }
  if (s.group) quietly([&] { return s.group->close(); });
  if (s.queue) quietly([&] { return s.queue->close(); });
  if (s.journal_queue) quietly([&] { return s.journal_queue->close(); });
  for (auto* h : {&s.main, &s.aged, &s.queue_ds}) {
    if (*h) quietly([&] { return (*h)->close(); });
  }
  s.drop_all();
  if (!poisoned.empty()) child_exit(kPoisoned, poisoned);
  if (!fired) ::_exit(kNotReached);
  ::_exit(o.ended == Ended::Ok ? kSucceeded : kFailed);
}

// One value that the state after a run may hold for some item: before and
// after the operation under test, both allowed when it failed.
template <class T>
bool one_of(const T& got, const T& before, const T& after, bool failed) {
  return got == after || (failed && got == before);
}

std::string describe(const std::optional<Bytes>& v) {
  return v ? fmt::format("{} bytes", v->size()) : "none";
}

// Opens the store the child left and checks it against the models before
// and after the operation under test.
void check_store(const Path& dir, const Model& before, const Model& after, bool failed,
                 std::int64_t journal_before, std::int64_t journal_after) {
  auto opened = Store::open(dir, store_config());
  if (!opened) {
    ADD_FAILURE() << "the store does not open: " << opened.error().to_string();
    return;
  }
  Store& store = **opened;
  const auto dataset = [&](const char* name, bool was, bool is) -> std::optional<DatasetHandle> {
    auto h = store.open_dataset(name, "raw");
    if (h) {
      EXPECT_TRUE(is || (failed && was)) << name << " is there";
      return std::move(*h);
    }
    if (h.error().kind() == ErrorKind::NotFound) {
      EXPECT_TRUE(!is || (failed && !was)) << name << " is missing";
      // A create that failed must leave the name free for another.
      if (!is || (failed && !was)) {
        auto c = store.create_dataset(name, "raw");
        EXPECT_TRUE(c) << name << " cannot be created again: " << c.error().to_string();
        if (c) {
          EXPECT_TRUE(c->close());
        }
      }
      return std::nullopt;
    }
    ADD_FAILURE() << name << " does not open: " << h.error().to_string();
    return std::nullopt;
  };

  if (auto main = dataset("main", before.main, after.main); main && (before.main || after.main)) {
    std::set<std::int64_t> stamps;
    for (const auto& [ts, v] : before.records) stamps.insert(ts);
    for (const auto& [ts, v] : after.records) stamps.insert(ts);
    const auto value = [](const Model& m, std::int64_t ts) {
      auto it = m.records.find(ts);
      return it == m.records.end() ? std::nullopt : it->second;
    };
    std::vector<Record> read_back;
    for (std::int64_t ts : stamps) {
      auto r = main->read(ts);
      if (!r) {
        ADD_FAILURE() << "read " << ts << ": " << r.error().to_string();
        continue;
      }
      const std::optional<Bytes> got = *r ? std::optional<Bytes>((*r)->data) : std::nullopt;
      EXPECT_TRUE(one_of(got, value(before, ts), value(after, ts), failed))
          << "record " << ts << " holds " << describe(got) << ", expected "
          << describe(value(after, ts));
      if (got) read_back.push_back({ts, *got});
    }
    for (bool backward : {false, true}) {
      auto c = main->query(kMin, kMax);
      ASSERT_TRUE(c) << c.error().to_string();
      if (backward) c->reverse();
      auto all = std::move(*c).collect_all_records();
      ASSERT_TRUE(all) << all.error().to_string();
      if (backward) std::reverse(all->begin(), all->end());
      EXPECT_EQ(*all, read_back) << (backward ? "backward" : "forward") << " walk";
    }
    EXPECT_TRUE(main->close());
  }

  if (auto aged = dataset("aged", before.aged, after.aged); aged && (before.aged || after.aged)) {
    auto all = aged->query_all(kMin, kMax);
    ASSERT_TRUE(all) << all.error().to_string();
    std::vector<std::int64_t> got;
    for (const Record& r : *all) got.push_back(r.timestamp);
    // A fill that failed part way leaves a prefix of it.
    const bool prefix = failed && before.aged_visible.empty() && after.aged_visible.size() > 1 &&
                        std::equal(got.begin(), got.end(), after.aged_visible.begin());
    EXPECT_TRUE(prefix || one_of(got, before.aged_visible, after.aged_visible, failed))
        << "the aged dataset holds " << ::testing::PrintToString(got);
    EXPECT_TRUE(aged->close());
  }

  if (auto qd = dataset("queue", before.queue_ds, after.queue_ds); qd && after.queue_ds) {
    for (std::int64_t ts : {1, 2}) {
      auto r = qd->read(ts);
      ASSERT_TRUE(r) << r.error().to_string();
      const auto want = [&](const Model& m) {
        auto it = m.pushed.find(ts);
        return it == m.pushed.end() ? std::nullopt : std::optional<Bytes>(it->second);
      };
      const std::optional<Bytes> got = *r ? std::optional<Bytes>((*r)->data) : std::nullopt;
      EXPECT_TRUE(one_of(got, want(before), want(after), failed)) << "pushed record " << ts;
    }
    if (before.group) {
      auto q = qd->open_queue();
      ASSERT_TRUE(q) << q.error().to_string();
      auto g = q->open_consumer("g", {});
      ASSERT_TRUE(g) << g.error().to_string();
      auto r = g->try_poll();
      ASSERT_TRUE(r) << r.error().to_string();
      if (!before.pushed.empty()) {
        ASSERT_TRUE(r->has_value()) << "the group delivers nothing";
        EXPECT_TRUE(one_of((*r)->timestamp, before.group_next, after.group_next, failed))
            << "the group delivers " << (*r)->timestamp;
      }
      EXPECT_TRUE(q->close());
    }
    EXPECT_TRUE(qd->close());
  }

  auto latest = store.journal_latest_sequence();
  ASSERT_TRUE(latest) << latest.error().to_string();
  const std::int64_t sequence = latest->value_or(0);
  EXPECT_TRUE(one_of(sequence, journal_before, journal_after, failed))
      << "journal at " << sequence << ", expected " << journal_after;
  if (sequence > 0) {
    auto all = store.journal_query(1, sequence);
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_EQ(all->size(), static_cast<std::size_t>(sequence));
    for (std::size_t i = 0; i < all->size(); ++i) {
      EXPECT_EQ((*all)[i].sequence, static_cast<std::int64_t>(i + 1));
    }
  }
  if (before.journal_group) {
    auto q = store.open_journal_queue();
    ASSERT_TRUE(q) << q.error().to_string();
    auto g = q->open_consumer("j", {});
    ASSERT_TRUE(g) << g.error().to_string();
    auto r = g->try_poll();
    ASSERT_TRUE(r) << r.error().to_string();
    if (sequence < g_journal_first) {
      EXPECT_FALSE(r->has_value()) << "the journal group delivers " << (*r)->sequence;
      return;
    }
    ASSERT_TRUE(r->has_value()) << "the journal group delivers nothing";
    const auto next = [](const Model& m) { return g_journal_first + (m.journal_acked ? 1 : 0); };
    EXPECT_TRUE(one_of((*r)->sequence, next(before), next(after), failed))
        << "the journal group delivers " << (*r)->sequence;
    EXPECT_TRUE(q->close());
  }
}

// The N to try for an operation that made `count` allocations.
std::vector<std::uint64_t> picks(std::uint64_t count, bool full) {
  std::vector<std::uint64_t> out;
  const std::uint64_t spread = 4;
  if (full || count <= spread) {
    for (std::uint64_t n = 1; n <= count; ++n) out.push_back(n);
  } else {
    for (std::uint64_t i = 0; i < spread; ++i) out.push_back(1 + i * (count - 1) / (spread - 1));
  }
  return out;
}

// A push on a journaled dataset whose queue and the journal queue both have
// a wake callback: memory runs out while the push gathers the callbacks,
// after the record is in. The push still succeeds (a caller told it failed
// would push the record again) and only the wake-ups are dropped; the next
// push runs both queues' callbacks again, so nothing was left poisoned.
std::atomic<int> g_queue_wakes{0};
std::atomic<int> g_journal_wakes{0};

WakeCallback counting_callback(std::atomic<int>& counter) {
  return std::make_shared<const std::function<void()>>([&counter] { counter.fetch_add(1); });
}

TEST(AllocFailTest, PushThatRunsOutOfMemoryWakingCallbacksSucceedsAndLosesOnlyTheWakeUps) {
  ThreadPool::cap_process_helpers(0);
  enum : int { kQueueCallbackLost = 20, kJournalCallbackLost = 21 };
  std::uint64_t succeeded = 0;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(fmt::format("allocations from {} on fail", n));
    TempDir dir;
    const pid_t pid = ::fork();
    if (pid == 0) {
      Session s{.dir = dir.path()};
      const auto need = [](bool ok, const char* what) {
        if (!ok) child_exit(kSetup, what);
      };
      auto store = Store::open(s.dir, store_config());
      need(store.has_value(), "open");
      s.store = std::move(*store);
      auto ds = s.store->create_dataset("q", "raw", main_options());
      need(ds.has_value(), "create");
      s.queue_ds = std::move(*ds);
      auto queue = s.queue_ds->open_queue();
      need(queue.has_value(), "queue");
      s.queue = std::move(*queue);
      auto group = s.queue->open_consumer("g", {});
      need(group && group->poll_callback(counting_callback(g_queue_wakes)), "group");
      s.group = std::move(*group);
      auto journal_queue = s.store->open_journal_queue();
      need(journal_queue.has_value(), "journal queue");
      s.journal_queue = std::move(*journal_queue);
      auto journal_group = s.journal_queue->open_consumer("j", {});
      need(journal_group && journal_group->poll_callback(counting_callback(g_journal_wakes)),
           "journal group");
      s.journal_group = std::move(*journal_group);
      // The first pushes set up what every later one reuses (the journal's
      // list of the open block's records has room for a few more): the next
      // allocates only to gather the callbacks.
      for (const char* data : {"first", "a", "b", "c"}) {
        need(s.queue->push(bytes_of(data)).has_value(), "push");
      }
      const Bytes second = bytes_of("second");
      g_count = 0;
      g_fail_at = n;
      g_fired = false;
      g_sticky = true;
      g_target = true;
      const Outcome o = outcome_of(armed([&] { return s.queue->push(second); }));
      g_target = false;
      const int queue_wakes = g_queue_wakes.load();
      const int journal_wakes = g_journal_wakes.load();
      need(s.queue->push(bytes_of("third")).has_value(), "push after");
      if (g_queue_wakes.load() == queue_wakes) ::_exit(kQueueCallbackLost);
      if (g_journal_wakes.load() == journal_wakes) ::_exit(kJournalCallbackLost);
      (void)s.group->close();
      (void)s.queue->close();
      (void)s.journal_queue->close();
      (void)s.queue_ds->close();
      s.drop_all();
      if (!g_fired) ::_exit(kNotReached);
      ::_exit(o.ended == Ended::Ok ? kSucceeded : kFailed);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNotReached) break;
    ASSERT_NE(WEXITSTATUS(status), kQueueCallbackLost) << "the queue's callbacks stopped running";
    ASSERT_NE(WEXITSTATUS(status), kJournalCallbackLost)
        << "the journal queue's callbacks stopped running";
    ASSERT_EQ(WEXITSTATUS(status), kSucceeded);
    ++succeeded;
    auto store = testing::open_store(dir.path(), small_store_config());
    DatasetHandle ds = value_or_throw(store->open_dataset("q", "raw"), "open");
    for (const auto& [ts, data] : {std::pair{5, "second"}, std::pair{6, "third"}}) {
      auto r = value_or_throw(ds.read(ts), "read");
      ASSERT_TRUE(r) << "record " << ts << " is missing";
      EXPECT_EQ(r->data, bytes_of(data));
    }
    // The creation and the six pushes.
    const std::optional<std::int64_t> latest =
        value_or_throw(store->journal_latest_sequence(), "journal");
    EXPECT_EQ(latest, std::optional<std::int64_t>(7));
  }
  EXPECT_GT(succeeded, 0u);
}

TEST(AllocFailTest, EveryOperationSurvivesAFailedAllocation) {
  // Helper threads (a seal split into frames, blocks decoded ahead) would
  // make the count of an operation's allocations depend on their timing.
  ThreadPool::cap_process_helpers(0);
  // Hundreds of stores, each synced to disk as it closes: in memory, when
  // the machine has it and the caller did not choose a place.
  if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm")) {
    ::setenv("TMPDIR", "/dev/shm", 0);
  }
  const std::vector<Step> steps = workload();
  const Baseline baseline = run_baseline(steps);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const bool full = env_or("KELVARAN_ALLOC_FAIL_FULL", 0) != 0;
  const char* only = std::getenv("KELVARAN_ALLOC_FAIL_STEP");

  Model before;
  std::uint64_t tried = 0;
  for (std::size_t target = 0; target < steps.size(); ++target) {
    Model after = before;
    steps[target].apply(after);
    const std::int64_t journal_before = target ? baseline.journal_after[target - 1] : 0;
    if (only && *only && steps[target].name != only) {
      before = after;
      continue;
    }
    SCOPED_TRACE(steps[target].name);
    if (full) {
      std::fprintf(stderr, "%s: %llu allocations\n", steps[target].name.c_str(),
                   static_cast<unsigned long long>(baseline.allocations[target]));
    }
    // Last one more than counted: the operation must then run out of
    // allocations to fail, so the count is known to cover it.
    const std::vector<std::uint64_t> ns = picks(baseline.allocations[target], full);
    std::vector<std::pair<std::uint64_t, bool>> runs;
    for (std::uint64_t n : ns) {
      for (bool sticky : {false, true}) runs.emplace_back(n, sticky);
    }
    runs.emplace_back(baseline.allocations[target] + 1, false);
    for (const auto& [n, sticky] : runs) {
      SCOPED_TRACE(fmt::format("allocation {} of {}{}", n, baseline.allocations[target],
                               sticky ? " and every one after it" : ""));
      TempDir dir;
      const pid_t pid = ::fork();
      if (pid == 0) child(dir.path(), steps, target, n, sticky);
      ASSERT_GT(pid, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ++tried;
      ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      ASSERT_NE(code, kWrongResult) << "an operation reported a wrong result as success";
      ASSERT_NE(code, kSetup);
      ASSERT_NE(code, kPoisoned) << "the failure left a lock poisoned";
      if (code == kNotReached) {
        EXPECT_EQ(n, baseline.allocations[target] + 1) << "fewer allocations than counted";
        continue;
      }
      ASSERT_TRUE(code == kSucceeded || code == kFailed) << "exit " << code;
      check_store(dir.path(), before, after, code == kFailed, journal_before,
                  baseline.journal_after[target]);
      if (::testing::Test::HasFailure()) return;
    }
    before = after;
  }
  std::fprintf(stderr, "swept %llu failed allocations over %zu operations\n",
               static_cast<unsigned long long>(tried), steps.size());
}

}  // namespace
}  // namespace kelvaran
