// A seeded random mix of what a store does around its datasets: creates
// (with bad names, taken keys and options out of range among them), drops
// and creates again under the same key, listings, opens by key and by
// identifier (also from a read-only store opened beside the writer),
// inspections, writes, rewrites, corrections and deletes under retention in
// both timestamp modes, a manual clock moved forward and now and then back,
// background ticks (flush, idle close, cache, retention), explicit reclaims,
// closes, and reopens of the store, sometimes with another configuration. A
// model keeps which datasets exist with which identifiers and options, which
// records each must still show after retention, and what inspect must report,
// and the run compares it with the store after every step and every reopen.
//
// KELVARAN_STORE_MODEL_SEEDS (how many seeds), KELVARAN_STORE_MODEL_SEED
// (the first one) and KELVARAN_STORE_MODEL_OPS (steps per seed) widen the
// hunt locally; the default is a few seconds' worth.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/model_steps.h"
#include "support/store_fixture.h"
#include "util/checked.h"
#include "util/clock.h"

namespace kelvaran::testing {
namespace {

// Runs seeded StoreModelRun instances, each of which picks a store configuration, opens the writer
// and performs steps_ random steps chosen in one_step, then compares every dataset holding a
// handle with its ModelDataset after each step while ok_ holds. Each step both calls the store and
// predicts its answer: write_one, delete_some and model_reclaim check the result and then advance
// the model, while threshold and visible derive what reads must return. The background schedule is
// mirrored by last_flush_, last_idle_, last_cache_ and next_retention_, which tick and model_delay
// use to predict task counts and delays. Each run adds its Stats into g_totals, which the test
// checks and prints.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

using Key = std::pair<std::string, std::string>;

// Expected state of one dataset as the store should report it, kept in datasets_ under its (name,
// type) key.
struct ModelDataset {
  std::string name;
  std::string type;
  // Set to max_identifier() + 1 when a create succeeds, and compared with every opened handle and
  // every inspect.
  std::uint64_t identifier = 0;
  DatasetOptions options;
  // Wall clock in milliseconds read right after the create call; inspect must echo it exactly,
  // which holds because the manual clock does not move during the call.
  std::int64_t create_time = 0;
  // One eighth of data_segment_size, the upper end of the payload sizes data_for draws; for a 16
  // KiB segment that is 2048 bytes.
  std::size_t max_data = 0;
  // Every timestamp with an index entry; absent data: a deleted or filler
  // entry. Entries that retention may have taken are erased.
  std::map<std::int64_t, std::optional<Bytes>> entries;
  // Highest timestamp written, as the writer knows it; opened_from_disk and reader_check instead
  // take the newest index entry, which may be a deleted or filler one.
  std::optional<std::int64_t> latest;
  // Threshold of the last reclaim in wall-clock mode; threshold never returns less than this, so a
  // wall clock stepped back cannot bring expired records back into view.
  std::optional<std::int64_t> floor;
  // Base of a continuous index: the first timestamp written, or after retention the value inspect
  // reports once the dataset is reopened.
  std::optional<std::int64_t> base;
  // Totals and the minimum are exact until retention removes a segment.
  bool totals_exact = true;
  // When false, min, max and base are no longer compared exactly, only bounded in check_inspect.
  bool min_exact = true;
  // New copies that a refused rewrite may have left unreferenced.
  std::uint64_t orphans = 0;
  // True while the model's latest matches what the store holds in memory; close, reopen and
  // release_all clear it so the next open recomputes latest from the entries.
  bool registered = false;
  // Held writer handle; absent until handle_of or an open step opens the dataset, and
  // check_all_held only checks datasets that have one.
  std::optional<DatasetHandle> handle;
};

// Per-run counters summed into g_totals at the end of run; the test requires several of them to be
// non-zero across all seeds.
struct Stats {
  std::uint64_t creates = 0;
  std::uint64_t refused_creates = 0;
  std::uint64_t drops = 0;
  std::uint64_t writes = 0;
  std::uint64_t expired = 0;
  std::uint64_t reclaimed = 0;
  std::uint64_t full_clears = 0;
  std::uint64_t retention_ticks = 0;
  std::uint64_t reopens = 0;
  std::uint64_t reader_checks = 0;
};
// Shared by all runs of the test; reset at the start of the TEST body.
Stats g_totals;

class StoreModelRun : public ModelSteps {
 public:
  StoreModelRun(std::uint64_t seed, int steps) : ModelSteps(seed), steps_(steps) {}

  // The order matters: the scoped clock is emplaced and the wall clock set before the
  // configuration is chosen and the writer opened, so next_retention_from_now reads the manual
  // clock.
  void run() {
    scoped_.emplace(clock_);
    // A wall clock somewhere in the day, so the daily retention falls at
    // different distances from the start.
    clock_.set_wall(std::chrono::seconds(1'700'000'000 + static_cast<std::int64_t>(pick(86400))));
    choose_config();
    open_writer();
    // Stops at the first failed check; ok_ is also tested between the step and the full comparison
    // so a failing step is not followed by a cascade of derived failures.
    for (step_ = 0; step_ < steps_ && ok_; ++step_) {
      one_step();
      if (ok_) check_all_held();
    }
    // A closing reopen makes each run end with every dataset compared once more as read from its
    // files.
    if (ok_) reopen(false);
    // Handles are released before the store is destroyed, and the totals are only added once the
    // store is gone.
    release_all();
    store_.reset();
    g_totals.creates += stats_.creates;
    g_totals.refused_creates += stats_.refused_creates;
    g_totals.drops += stats_.drops;
    g_totals.writes += stats_.writes;
    g_totals.expired += stats_.expired;
    g_totals.reclaimed += stats_.reclaimed;
    g_totals.full_clears += stats_.full_clears;
    g_totals.retention_ticks += stats_.retention_ticks;
    g_totals.reopens += stats_.reopens;
    g_totals.reader_checks += stats_.reader_checks;
  }

 private:
  // ---- Helpers ----

  void trace(const std::string& text) {
    // Only prints when KELVARAN_STORE_MODEL_VERBOSE is set in the environment; the step number
    // prefixes each line.
    if (verbose_) fmt::print("  [{}] {}\n", step_, text);
  }

  // Compares with == and formats both sides through show, so any pair of comparable types can be
  // checked with one message.
  template <class A, class B>
  void expect_eq(const A& got, const B& want, const std::string& what) {
    if (!(got == want)) fail(fmt::format("{}: got {}, want {}", what, show(got), show(want)));
  }
  // Optional timestamps print their value or "absent", matching the nullopt the model uses for "no
  // timestamp".
  static std::string show(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : "absent";
  }
  template <class T>
  static std::string show(const T& v) {
    // bool is tested before the integral branch because bool is itself integral and would
    // otherwise print as 0 or 1; types without a string form print as "<value>".
    if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      return std::to_string(v);
    } else if constexpr (std::is_convertible_v<T, std::string>) {
      return std::string(v);
    } else {
      return "<value>";
    }
  }

  std::int64_t wall_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall()).count();
  }
  std::int64_t wall_millis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall()).count();
  }
  // Wall seconds scaled to dataset units; the sub-second part is dropped, so with 1000 units at
  // wall 1,700,000,100.7 s the result is 1,700,000,100,000. Units of 0 scale by 1.
  std::int64_t now_ts(const ModelDataset& d) const {
    const std::uint64_t u = d.options.timestamp_units_per_second;
    return wall_seconds() * static_cast<std::int64_t>(u == 0 ? 1 : u);
  }

  // The timestamp below which records count as expired.
  std::optional<std::int64_t> threshold(const ModelDataset& d) const {
    const std::uint64_t window = d.options.retention_window;
    if (window == 0) return std::nullopt;
    const auto w = static_cast<std::int64_t>(window);
    if (d.options.timestamp_units_per_second != 0) {
      // Saturating so that a large window near the bottom of the int64 range yields the minimum
      // instead of overflowing.
      const std::int64_t t = saturating_sub(now_ts(d), w);
      return d.floor ? std::max(t, *d.floor) : t;
    }
    if (!d.latest) return std::nullopt;
    return saturating_sub(*d.latest, w);
  }

  // The records query_all must return: entries with data at or above the threshold, already
  // ordered by timestamp because entries is a std::map.
  std::vector<Record> visible(const ModelDataset& d) const {
    const std::optional<std::int64_t> thr = threshold(d);
    std::vector<Record> out;
    for (const auto& [ts, data] : d.entries) {
      if (data && (!thr || ts >= *thr)) out.push_back(Record{ts, *data});
    }
    return out;
  }

  // Counts entries with data, including those below the threshold that no reclaim has removed yet,
  // because those still count in the store's totals.
  std::uint64_t live(const ModelDataset& d) const {
    std::uint64_t n = 0;
    for (const auto& [ts, data] : d.entries) n += data ? 1 : 0;
    return n;
  }

  // ---- Configuration, open and the background schedule ----

  void choose_config() {
    config_ = small_store_config();
    journal_ = chance(0.6);
    // Zero disables the cache task in tick and model_delay; otherwise 1 MiB shifted left by the
    // pick(3) draw.
    cache_ = chance(0.3) ? 0 : (1u << 20) << pick(3);
    flush_seconds_ = chance(0.3) ? 0 : 1 + pick(30);
    // Only handed to the store; the modelled idle task in tick and model_delay runs on a fixed
    // 60-second period regardless of this value.
    idle_seconds_ = chance(0.3) ? 0 : 30 + pick(3000);
    hour_ = static_cast<std::uint8_t>(pick(24));
    // Also used by create when a dataset takes default options, so the model knows the segment
    // size the store will apply.
    default_data_ = chance(0.5) ? (64u << 10) : (4u << 20);
    config_.enable_journal(journal_)
        .cache_max_memory(cache_)
        .flush_interval(Duration::from_seconds(flush_seconds_))
        .idle_timeout(Duration::from_seconds(idle_seconds_))
        .cache_idle_timeout(Duration::from_seconds(chance(0.5) ? 0 : 120))
        .retention_check_hour(hour_)
        .data_segment_size(default_data_)
        .initial_data_segment_size(16u << 10);
  }

  // Time until the wall clock next reaches hour_:00, added to the monotonic clock. Example: second
  // of day 36000 (10:00) and hour_ 3 give t 10800, which is not above s, so 10800 - 36000 + 86400
  // = 61200 seconds. When t equals s the result is a full day, not zero; a negative wall time
  // counts as midnight.
  MonoTime next_retention_from_now() const {
    const std::int64_t s = std::max<std::int64_t>(0, wall_seconds()) % 86400;
    const std::int64_t t = static_cast<std::int64_t>(hour_ % 24) * 3600;
    const std::int64_t d = t > s ? t - s : t - s + 86400;
    return clock_.monotonic() + std::chrono::seconds(d);
  }

  // The schedule anchors restart at the open time and the retention time is recomputed, because
  // the model expects a newly opened store to start its own timers afresh.
  void open_writer() {
    auto s = Store::open(dir_.path(), config_.build());
    if (!check_ok(s, "open store")) return;
    store_ = std::move(*s);
    if (store_->read_only()) fail("the only store on the directory opened read-only");
    const MonoTime now = clock_.monotonic();
    last_flush_ = last_idle_ = last_cache_ = now;
    next_retention_ = next_retention_from_now();
  }

  // Earliest due time among flush (last flush plus flush_seconds_), idle (plus 60 s), retention
  // (next_retention_, or one second after now when this tick has just run it) and cache (plus 60
  // s, only when enabled), less now and floored at zero. With flush_seconds_ 0 the flush is always
  // due, so the delay is 0.
  std::chrono::nanoseconds model_delay(MonoTime now, bool retention_claimed) const {
    MonoTime due = last_flush_ + std::chrono::seconds(flush_seconds_);
    due = std::min(due, last_idle_ + std::chrono::seconds(60));
    due = std::min(due, retention_claimed ? now + std::chrono::seconds(1) : next_retention_);
    if (cache_ != 0) due = std::min(due, last_cache_ + std::chrono::seconds(60));
    return due > now ? due - now : std::chrono::nanoseconds(0);
  }

  // A dataset that is not registered opens from its files: the latest
  // written timestamp comes back from the newest index entry.
  // After retention a continuous index takes its base from the oldest
  // segment left, which the model cannot place on the grid itself: it takes
  // the reported one, which must not lie above a record that is kept, and
  // forgets the fillers below it.
  void opened_from_disk(ModelDataset& d, DatasetHandle& h) {
    // A registered dataset already carries the writer's latest; only a fresh open recomputes it.
    if (d.registered) return;
    // The newest entry may be a deleted or filler one, and it still sets latest because the index
    // holds it.
    d.latest = d.entries.empty() ? std::nullopt : std::optional(d.entries.rbegin()->first);
    if (d.entries.empty()) d.base.reset();
    d.registered = true;
    // Sparse indexes and datasets whose minimum is still exact need nothing more; only a
    // continuous index after retention must adopt the base the store reports.
    if (d.options.index_continuous == 0 || d.min_exact) return;
    auto r = h.inspect();
    if (!check_ok(r, "inspect after open")) return;
    d.base = r->base_timestamp;
    for (auto it = d.entries.begin(); it != d.entries.end();) {
      // Entries at or above the reported base are kept; the walk stops at the first one.
      if (d.base && it->first >= *d.base) break;
      // A record with data below the base would mean retention removed a record the model still
      // expects to be shown.
      if (it->second) {
        fail(fmt::format("continuous base {} of {}/{} lies above the kept record {}", show(d.base),
                         d.name, d.type, it->first));
        return;
      }
      // Deleted and filler entries below the base are forgotten so min and max match the store's
      // index.
      it = d.entries.erase(it);
    }
  }

  // ---- Checks ----

  DatasetHandle* handle_of(ModelDataset& d) {
    if (!d.handle) {
      auto h = chance(0.5) ? store_->open_dataset(d.name, d.type)
                           : store_->open_dataset_by_identifier(d.identifier);
      if (!check_ok(h, "open " + d.name + "/" + d.type)) return nullptr;
      expect_eq(h->identifier(), d.identifier, "identifier of opened " + d.name + "/" + d.type);
      d.handle = *h;
      opened_from_disk(d, *h);
    }
    return &*d.handle;
  }

  // First the whole range must match visible exactly; then three random point reads, a fifth of
  // them one past an existing timestamp to hit fillers, deleted slots or gaps, must agree with
  // read_exist; finally read_latest is checked.
  void check_records(ModelDataset& d, DatasetHandle& h, const std::string& who) {
    const std::vector<Record> want = visible(d);
    auto all = h.query_all(kI64Min, kI64Max);
    if (!check_ok(all, who + " query_all")) return;
    if (*all != want) {
      std::string got_ts;
      for (const Record& r : *all) got_ts += " " + std::to_string(r.timestamp);
      std::string want_ts;
      for (const Record& r : want) want_ts += " " + std::to_string(r.timestamp);
      fail(fmt::format("{} query_all of {}/{}: got [{} ] want [{} ] (threshold {})", who, d.name,
                       d.type, got_ts, want_ts, show(threshold(d))));
      return;
    }
    const std::optional<std::int64_t> thr = threshold(d);
    for (int i = 0; i < 3 && !d.entries.empty(); ++i) {
      auto it = d.entries.begin();
      std::advance(it, static_cast<long>(pick(d.entries.size())));
      const std::int64_t ts = it->first + (chance(0.2) ? 1 : 0);
      auto found = d.entries.find(ts);
      // A point read shows data only for an entry that holds data and is not below the threshold.
      const bool shown = found != d.entries.end() && found->second && (!thr || ts >= *thr);
      auto r = h.read(ts);
      if (!check_ok(r, who + " read")) return;
      if (r->has_value() != shown || (shown && (*r)->data != *found->second)) {
        fail(fmt::format("{} read {} of {}/{}: present {} want {}", who, ts, d.name, d.type,
                         r->has_value(), shown));
        return;
      }
      auto e = h.read_exist(ts);
      if (check_ok(e, who + " read_exist")) expect_eq(*e, shown, who + " read_exist");
    }
    auto latest = h.read_latest();
    if (!check_ok(latest, who + " read_latest")) return;
    std::optional<Bytes> want_latest;
    // read_latest shows the record at latest only when it still holds data and is not expired; a
    // deleted or expired latest record means no result, even if older records are visible.
    if (d.latest) {
      auto it = d.entries.find(*d.latest);
      if (it != d.entries.end() && it->second && (!thr || *d.latest >= *thr)) {
        want_latest = it->second;
      }
    }
    if (latest->has_value() != want_latest.has_value() ||
        (want_latest && (*latest)->data != *want_latest)) {
      fail(who + " read_latest of " + d.name + "/" + d.type + " differs");
    }
  }

  // read_only is what the caller expects of the store that produced r; the options must echo
  // exactly, queues and pending index entries must be empty, and totals and ranges are compared
  // only as exactly as the model's flags allow.
  void check_inspect(const ModelDataset& d, const DatasetInspect& r, bool read_only,
                     const std::string& who) {
    const std::string k = who + " inspect " + d.name + "/" + d.type + " ";
    expect_eq(r.name, d.name, k + "name");
    expect_eq(r.dataset_type, d.type, k + "type");
    expect_eq(r.identifier, d.identifier, k + "identifier");
    expect_eq(r.data_segment_size, d.options.data_segment_size, k + "data_segment_size");
    expect_eq(r.index_segment_size, d.options.index_segment_size, k + "index_segment_size");
    expect_eq(r.initial_data_segment_size, d.options.initial_data_segment_size,
              k + "initial_data_segment_size");
    expect_eq(r.initial_index_segment_size, d.options.initial_index_segment_size,
              k + "initial_index_segment_size");
    expect_eq(r.retention_window, d.options.retention_window, k + "retention_window");
    expect_eq(r.timestamp_units_per_second, d.options.timestamp_units_per_second,
              k + "timestamp_units_per_second");
    expect_eq(r.create_time, d.create_time, k + "create_time");
    expect_eq(r.compress_level, d.options.compress_level, k + "compress_level");
    expect_eq(r.compress_type, d.options.compress_type, k + "compress_type");
    expect_eq(r.index_continuous, d.options.index_continuous, k + "index_continuous");
    expect_eq(r.enable_journal, d.options.enable_journal, k + "enable_journal");
    expect_eq(r.latest_written_timestamp, d.latest, k + "latest_written_timestamp");
    expect_eq(r.read_only, read_only, k + "read_only");
    // A journal exists only when the store enables journals, the dataset asks for one and the
    // store is writable.
    expect_eq(r.has_journal, !read_only && journal_ && d.options.enable_journal, k + "has_journal");
    expect_eq(r.has_queue, false, k + "has_queue");
    expect_eq(r.queue_consumer_groups, 0u, k + "queue_consumer_groups");
    expect_eq(r.pending_index_entries, 0u, k + "pending_index_entries");
    if (r.open_data_segments > r.data_segments || r.open_index_segments > r.index_segments) {
      fail(k + "more open segments than segments");
    }
    if (r.total_invalid_record_count > r.total_record_count) fail(k + "more invalid than records");
    std::optional<std::int64_t> want_min;
    std::optional<std::int64_t> want_max;
    // Min and max run over all entries, deleted and filler ones included, because each of them
    // still has an index entry.
    if (!d.entries.empty()) {
      want_min = d.entries.begin()->first;
      want_max = d.entries.rbegin()->first;
    }
    // Valid records held must lie between the live count and live plus possible orphans; with 5
    // live entries and 2 orphans, 5 to 7 valid records pass.
    if (d.totals_exact) {
      const std::uint64_t n = live(d);
      const std::uint64_t held = r.total_record_count - r.total_invalid_record_count;
      if (held < n || held > n + d.orphans) {
        fail(fmt::format("{}totals: {} records, {} invalid; {} live (+{} orphans possible)", k,
                         r.total_record_count, r.total_invalid_record_count, n, d.orphans));
      }
      // With nothing written and no orphans, the store must report zero records and zero bytes.
      if (d.entries.empty() && d.orphans == 0) {
        expect_eq(r.total_record_count, 0u, k + "total_record_count of an empty dataset");
        expect_eq(r.total_data_size, 0u, k + "total_data_size of an empty dataset");
      }
    }
    if (d.min_exact) {
      expect_eq(r.min_timestamp, want_min, k + "min_timestamp");
      expect_eq(r.max_timestamp, want_max, k + "max_timestamp");
      if (d.options.index_continuous != 0) expect_eq(r.base_timestamp, d.base, k + "base");
    } else if (want_max) {
      // The newest entry is never below the threshold that removed others,
      // and in a sparse index the oldest record kept lies in a segment that
      // is still there. (A continuous index leaves a gap over removed
      // segments unwritten, and a hole filled there later makes a segment
      // below the newest one, which the stored range only learns at the
      // next new segment or reclaim.)
      expect_eq(r.max_timestamp, want_max, k + "max_timestamp");
      auto oldest = std::find_if(d.entries.begin(), d.entries.end(),
                                 [](const auto& e) { return e.second.has_value(); });
      if (d.options.index_continuous == 0 && oldest != d.entries.end() &&
          (!r.min_timestamp || *r.min_timestamp > oldest->first)) {
        fail(fmt::format("{}min_timestamp {} above the oldest kept record {}", k,
                         show(r.min_timestamp), oldest->first));
      }
    }
    // A sparse index never reports a base, whatever the retention state.
    if (d.options.index_continuous == 0) expect_eq(r.base_timestamp, std::nullopt, k + "base");
  }

  // Checks the writer's records first and only inspects if they matched, so one fault gives one
  // message.
  void check_dataset(ModelDataset& d) {
    DatasetHandle* h = handle_of(d);
    if (h == nullptr) return;
    check_records(d, *h, "writer");
    if (!ok_) return;
    auto r = h->inspect();
    if (check_ok(r, "inspect")) check_inspect(d, *r, false, "writer");
  }

  void check_all_held() {
    for (auto& [key, d] : datasets_) {
      if (d.handle && ok_) check_dataset(d);
    }
    // Handles of dropped or closed datasets must refuse a write with an error whose message
    // contains "is closed"; any other outcome fails the run.
    for (DatasetHandle& h : stale_) {
      auto w = h.write(1, bytes_of("x"));
      if (!w && w.error().message().find("is closed") != std::string::npos) continue;
      fail("a closed handle accepted a write or failed otherwise: " +
           (w ? std::string("<success>") : w.error().to_string()));
      return;
    }
  }

  // Expected names are the distinct model names in sorted order; since the map iterates by (name,
  // type), each name's types come out sorted too, so a/raw and a/t1 give ["raw", "t1"]. Names
  // without datasets expect an empty list via types[n].
  void check_listing() {
    std::set<std::string> names;
    std::map<std::string, std::vector<std::string>> types;
    for (const auto& [key, d] : datasets_) {
      names.insert(d.name);
      types[d.name].push_back(d.type);
    }
    auto got = store_->get_dataset_names();
    if (!check_ok(got, "get_dataset_names")) return;
    expect_eq(*got == std::vector<std::string>(names.begin(), names.end()), true,
              "get_dataset_names");
    for (const std::string& n : {std::string("a"), std::string("b"), std::string("c")}) {
      auto t = store_->get_dataset_types(n);
      if (!check_ok(t, "get_dataset_types")) return;
      expect_eq(*t == types[n], true, "get_dataset_types " + n);
    }
    // The scan of the root must find one row per dataset in the model.
    auto rows = Store::scan_datasets(store_->root());
    if (check_ok(rows, "scan")) expect_eq(rows->size(), datasets_.size(), "scan rows");
  }

  // ---- Steps ----

  void one_step() {
    // The draw out of 100 splits into create 10, drop 4, list 3, open 5, inspect 3, write 30,
    // delete 5, clock 9, tick 9, reclaim 5, close 4, flush 3, reader 3, delay 3 and reopen 4.
    const unsigned r = static_cast<unsigned>(pick(100));
    trace(fmt::format("step {} wall {}", r, wall_seconds()));
    if (r < 10) {
      op_ = "create";
      create();
    } else if (r < 14) {
      op_ = "drop";
      drop();
    } else if (r < 17) {
      op_ = "list";
      check_listing();
    } else if (r < 22) {
      op_ = "open";
      open_some();
    } else if (r < 25) {
      op_ = "inspect";
      inspect_some();
    } else if (r < 55) {
      op_ = "write";
      write_some();
    } else if (r < 60) {
      op_ = "delete";
      delete_some();
    } else if (r < 69) {
      op_ = "clock";
      move_clock();
    } else if (r < 78) {
      op_ = "tick";
      tick();
    } else if (r < 83) {
      op_ = "reclaim";
      reclaim_some();
    } else if (r < 87) {
      op_ = "close";
      close_some();
    } else if (r < 90) {
      op_ = "flush";
      flush_some();
    } else if (r < 93) {
      op_ = "reader";
      reader_check();
    } else if (r < 96) {
      op_ = "delay";
      // The delay is asked without a tick, so no retention run is pending and the model predicts
      // with retention_claimed false.
      auto d = store_->next_background_delay();
      if (check_ok(d, "next_background_delay")) {
        expect_eq(d->count(), model_delay(clock_.monotonic(), false).count(),
                  "next_background_delay");
      }
    } else {
      op_ = "reopen";
      reopen(chance(0.5));
    }
  }

  // Uniform over the map; null when there are no datasets, and the pointer dies when that entry is
  // erased.
  ModelDataset* some_dataset() {
    if (datasets_.empty()) return nullptr;
    auto it = datasets_.begin();
    std::advance(it, static_cast<long>(pick(datasets_.size())));
    return &it->second;
  }

  // Six keys in all (three names, two types), so creates and drops collide often.
  Key some_key() {
    static const char* kNames[] = {"a", "b", "c"};
    static const char* kTypes[] = {"raw", "t1"};
    return {kNames[pick(3)], kTypes[pick(2)]};
  }

  void create() {
    Key key = some_key();
    // Mostly a free key, so that datasets come and go.
    for (int i = 0; i < 4 && datasets_.contains(key) && chance(0.8); ++i) key = some_key();
    bool bad_name = false;
    // Four of fourteen draws replace the key with one the store must refuse as InvalidData: a
    // dotted name, an empty type, a 256-character name or the ".journal" name.
    switch (pick(14)) {
      case 0:
        key.first = "a.b";
        bad_name = true;
        break;
      case 1:
        key.second = "";
        bad_name = true;
        break;
      case 2:
        key.first = std::string(256, 'n');
        bad_name = true;
        break;
      case 3:
        key = {".journal", "logs"};
        bad_name = true;
        break;
      default: break;
    }
    ModelDataset d;
    d.name = key.first;
    d.type = key.second;
    // Which option, if any, is out of range.
    int bad_option = chance(0.15) ? 1 + static_cast<int>(pick(4)) : 0;
    std::optional<DatasetOptionsBuilder> builder;
    // The default path never carries a bad option, since it passes no builder at all.
    const bool defaults = chance(0.15) && bad_option == 0;
    if (defaults) {
      // Mirrors what the store applies without a builder: the store's data segment size, 16 KiB
      // initial data, 4096-byte index segments, compression level 1, type 0; other options keep
      // DatasetOptions defaults.
      d.options.data_segment_size = default_data_;
      d.options.initial_data_segment_size = 16u << 10;
      d.options.index_segment_size = 4096;
      d.options.initial_index_segment_size = 4096;
      d.options.compress_level = 1;
      d.options.compress_type = 0;
    } else {
      static constexpr std::uint64_t kDataSizes[] = {16u << 10, 64u << 10, 1u << 20};
      static constexpr std::uint64_t kUnits[] = {0, 0, 1, 1000};
      DatasetOptions& o = d.options;
      o.data_segment_size = kDataSizes[pick(std::size(kDataSizes))];
      o.initial_data_segment_size = chance(0.5) ? 4096 : o.data_segment_size;
      o.index_segment_size = chance(0.5) ? 4096 : 16384;
      o.initial_index_segment_size = 4096;
      o.compress_type = static_cast<std::uint8_t>(pick(2));
      o.compress_level = static_cast<std::uint8_t>(pick(12));
      o.timestamp_units_per_second = kUnits[pick(std::size(kUnits))];
      o.index_continuous = static_cast<std::uint8_t>(chance(0.3) ? 1 + pick(3) : 0);
      o.enable_journal = chance(0.4);
      // A continuous index never gets 1000 units per second here; it is reduced to 1.
      if (o.index_continuous != 0 && o.timestamp_units_per_second == 1000) {
        o.timestamp_units_per_second = 1;
      }
      const std::uint64_t u = o.timestamp_units_per_second;
      // A quarter of datasets keep no window; in sequence mode the window is a count of
      // timestamps, otherwise seconds times units, so u 1000 and a draw of 100 give 105000 (105
      // seconds).
      if (chance(0.25)) {
        o.retention_window = 0;
      } else if (u == 0) {
        o.retention_window = 1 + pick(400);
      } else {
        o.retention_window = (5 + pick(1200)) * u;
      }
      DatasetOptionsBuilder b;
      b.data_segment_size(o.data_segment_size)
          .initial_data_segment_size(o.initial_data_segment_size)
          .index_segment_size(o.index_segment_size)
          .initial_index_segment_size(o.initial_index_segment_size)
          .compress_type(o.compress_type)
          .compress_level(o.compress_level)
          .retention_window(o.retention_window)
          .timestamp_units_per_second(u)
          .index_continuous(o.index_continuous)
          .enable_journal(o.enable_journal);
      // Each case overrides one setter with a value the create must refuse: initial data larger
      // than the segment, compression type 2, a window of 2^63, or an index segment size of 0.
      switch (bad_option) {
        case 1: b.initial_data_segment_size(o.data_segment_size + 1); break;
        case 2: b.compress_type(2); break;
        case 3: b.retention_window(std::uint64_t{1} << 63); break;
        case 4: b.index_segment_size(0); break;
        default: break;
      }
      // The setters clamp.
      o.compress_level = std::min<std::uint8_t>(o.compress_level, 9);
      o.index_continuous = o.index_continuous != 0 ? 1 : 0;
      builder = b;
    }
    d.max_data = d.options.data_segment_size / 8;

    // Read before the call so a refused create can be shown not to consume an identifier.
    const std::uint64_t max_before = store_->max_identifier();
    auto h = defaults ? store_->create_dataset(d.name, d.type)
                      : store_->create_dataset(d.name, d.type, builder);
    // Taken is judged from the model. A bad name yields InvalidData even on a taken key; a valid
    // taken key yields AlreadyExists; a bad option alone yields InvalidData.
    const bool taken = datasets_.contains(key);
    if (bad_name || taken || bad_option != 0) {
      ++stats_.refused_creates;
      std::optional<ErrorKind> kind = ErrorKind::InvalidData;
      if (!bad_name && taken) kind = ErrorKind::AlreadyExists;
      check_refused(h, kind, "create " + d.name + "/" + d.type);
      expect_eq(store_->max_identifier(), max_before, "max_identifier after a refused create");
      return;
    }
    if (!check_ok(h, "create " + d.name + "/" + d.type)) return;
    ++stats_.creates;
    // The new identifier is always one above the previous maximum, so dropped identifiers are
    // never handed out again.
    d.identifier = max_before + 1;
    expect_eq(h->identifier(), d.identifier, "identifier of a new dataset");
    expect_eq(store_->max_identifier(), d.identifier, "max_identifier after create");
    d.create_time = wall_millis();
    d.handle = *h;
    d.registered = true;
    datasets_[key] = std::move(d);
  }

  void drop() {
    Key key = some_key();
    // Most drops target an existing dataset; the rest use a random key, which may be missing and
    // must then fail with NotFound.
    if (ModelDataset* d = some_dataset(); d != nullptr && chance(0.85)) key = {d->name, d->type};
    auto it = datasets_.find(key);
    const Status s = store_->drop_dataset(key.first, key.second);
    if (it == datasets_.end()) {
      if (s) {
        fail("drop of a missing dataset " + key.first + "/" + key.second + " succeeded");
      } else if (s.error().kind() != ErrorKind::NotFound) {
        fail("drop of a missing dataset failed with " + s.error().to_string());
      }
      return;
    }
    if (!check_ok(s, "drop " + key.first + "/" + key.second)) return;
    ++stats_.drops;
    // The dropped dataset's handle is kept so check_all_held can verify it refuses writes.
    if (it->second.handle) stale_.push_back(*it->second.handle);
    datasets_.erase(it);
    // At most four stale handles are kept; the oldest is dropped first.
    if (stale_.size() > 4) stale_.erase(stale_.begin());
    // The key can be taken again at once.
    if (chance(0.4)) create_again(key);
  }

  // Recreates a just-dropped key with fixed options: sequence timestamps, a 30-entry window and
  // compression level 3. The create must succeed and take a fresh identifier.
  void create_again(const Key& key) {
    DatasetOptionsBuilder b;
    ModelDataset d;
    d.name = key.first;
    d.type = key.second;
    d.options.data_segment_size = 64u << 10;
    d.options.initial_data_segment_size = 4096;
    d.options.index_segment_size = 4096;
    d.options.initial_index_segment_size = 4096;
    d.options.compress_level = 3;
    d.options.retention_window = 30;
    d.max_data = d.options.data_segment_size / 8;
    b.data_segment_size(64u << 10)
        .initial_data_segment_size(4096)
        .index_segment_size(4096)
        .initial_index_segment_size(4096)
        .compress_level(3)
        .retention_window(30);
    const std::uint64_t max_before = store_->max_identifier();
    auto h = store_->create_dataset(d.name, d.type, b);
    if (!check_ok(h, "create again " + d.name + "/" + d.type)) return;
    ++stats_.creates;
    d.identifier = max_before + 1;
    expect_eq(h->identifier(), d.identifier, "identifier of a dataset created again");
    d.create_time = wall_millis();
    d.handle = *h;
    d.registered = true;
    datasets_[key] = std::move(d);
  }

  void open_some() {
    const unsigned r = static_cast<unsigned>(pick(10));
    // Two in ten opens probe failures: a missing key, an identifier above the maximum, identifier
    // 0 and the lowest dropped identifier.
    if (r < 2) {
      // A key or an identifier nobody holds.
      const Key key = some_key();
      if (!datasets_.contains(key)) {
        check_refused(store_->open_dataset(key.first, key.second), ErrorKind::NotFound,
                      "open of a missing dataset");
      }
      const std::uint64_t id = store_->max_identifier() + 1 + pick(3);
      check_refused(store_->open_dataset_by_identifier(id), ErrorKind::NotFound,
                    "open of an unknown identifier");
      check_refused(store_->open_dataset_by_identifier(0), ErrorKind::InvalidData,
                    "open of identifier 0");
      // A dropped one's identifier is gone for good.
      std::set<std::uint64_t> held;
      for (const auto& [k, d] : datasets_) held.insert(d.identifier);
      // Scans identifiers from 1 upward, bounded at 63, and probes only the first one the model no
      // longer holds.
      for (std::uint64_t i = 1; i <= store_->max_identifier() && i < 64; ++i) {
        if (!held.contains(i)) {
          check_refused(store_->open_dataset_by_identifier(i), ErrorKind::NotFound,
                        "open of a dropped identifier " + std::to_string(i));
          break;
        }
      }
      return;
    }
    ModelDataset* d = some_dataset();
    if (d == nullptr) return;
    auto h = chance(0.5) ? store_->open_dataset(d->name, d->type)
                         : store_->open_dataset_by_identifier(d->identifier);
    if (!check_ok(h, "open " + d->name + "/" + d->type)) return;
    expect_eq(h->identifier(), d->identifier, "identifier of an opened dataset");
    // Opening a dataset that already has a handle must return an equal handle.
    if (d->handle && !(*h == *d->handle)) fail("an open dataset was opened a second time");
    d->handle = *h;
    opened_from_disk(*d, *h);
    check_dataset(*d);
  }

  void inspect_some() {
    ModelDataset* d = some_dataset();
    if (d == nullptr) return;
    // Inspect goes through the store without a handle; an unregistered dataset is then opened so
    // opened_from_disk recomputes latest and base before the comparison.
    const bool fresh = !d->registered;
    auto r = store_->inspect_dataset(d->name, d->type);
    if (!check_ok(r, "inspect_dataset")) return;
    if (fresh) {
      auto h = store_->open_dataset(d->name, d->type);
      if (!check_ok(h, "open after inspect")) return;
      opened_from_disk(*d, *h);
    }
    check_inspect(*d, *r, false, "store");
  }

  Bytes data_for(const ModelDataset& d) {
    const unsigned r = static_cast<unsigned>(pick(100));
    // 5% of payloads are one byte, 65% small, and 30% from 200 bytes up toward max_data.
    std::size_t n = r < 5 ? 1 : r < 70 ? 1 + pick(200) : 200 + pick(d.max_data - 200);
    return noise(n, static_cast<std::uint32_t>(rng_()));
  }

  // Sequence datasets start near zero, around -500 to 499; wall-clock ones start up to half a
  // window behind now. Units 1, window 600 and now 1,700,000,000 give 1,699,999,700 to
  // 1,700,000,000.
  std::int64_t first_ts(const ModelDataset& d) {
    if (d.options.timestamp_units_per_second == 0)
      return static_cast<std::int64_t>(pick(1000)) - 500;
    const auto w = static_cast<std::int64_t>(d.options.retention_window);
    return now_ts(d) - static_cast<std::int64_t>(pick(static_cast<std::uint64_t>(w / 2 + 1)));
  }

  // 45% append past latest (always when nothing is written yet), 20% rewrite an existing
  // timestamp, 10% rewrite latest, 15% land near the threshold (from three below it, or fifty
  // below latest without one, to two above latest), and 10% land just below the threshold. With
  // threshold 100 and latest 150 the near range is 97 to 152.
  std::int64_t choose_ts(ModelDataset& d) {
    const bool continuous = d.options.index_continuous != 0;
    const unsigned r = static_cast<unsigned>(pick(100));
    if (!d.latest || r < 45) {
      if (!d.latest) return first_ts(d);
      // Continuous steps are small because write_one adds a filler entry for every skipped
      // timestamp.
      std::int64_t ts = *d.latest + 1 + static_cast<std::int64_t>(pick(continuous ? 3 : 10));
      // Keep up with the wall clock, within reach of a continuous index.
      if (d.options.timestamp_units_per_second != 0 && chance(0.5)) {
        const std::int64_t near = first_ts(d);
        // A continuous index jumps only when the gap is under 3000, bounding the fillers one write
        // adds.
        if (near > ts && (!continuous || near - ts < 3000)) ts = near;
      }
      return ts;
    }
    if (r < 65 && !d.entries.empty()) {
      auto it = d.entries.begin();
      std::advance(it, static_cast<long>(pick(d.entries.size())));
      return it->first;
    }
    if (r < 75) return *d.latest;
    if (r < 90) {
      const std::optional<std::int64_t> thr = threshold(d);
      const std::int64_t lo = thr ? *thr - 3 : *d.latest - 50;
      const std::int64_t span = std::max<std::int64_t>(1, *d.latest + 3 - lo);
      return lo + static_cast<std::int64_t>(pick(static_cast<std::uint64_t>(span)));
    }
    const std::optional<std::int64_t> thr = threshold(d);
    return thr ? *thr - 1 - static_cast<std::int64_t>(pick(5)) : *d.latest - 1;
  }

  void write_some() {
    ModelDataset* d = some_dataset();
    if (d == nullptr) return;
    DatasetHandle* h = handle_of(*d);
    if (h == nullptr) return;
    // One to six writes per step, stopping at the first failure.
    for (int n = 1 + static_cast<int>(pick(6)); n > 0 && ok_; --n) {
      const std::int64_t ts = choose_ts(*d);
      const Bytes data = data_for(*d);
      write_one(*d, *h, ts, data);
    }
  }

  // The threshold is read before the write. Below it the write must fail with Expired and the
  // model is left alone. Above latest it must succeed and becomes the new latest. At or below
  // latest it succeeds only where an index entry exists, replacing the data.
  void write_one(ModelDataset& d, DatasetHandle& h, std::int64_t ts, const Bytes& data) {
    const std::string what = fmt::format("write {} to {}/{}", ts, d.name, d.type);
    const std::optional<std::int64_t> thr = threshold(d);
    const Status s = h.write(ts, data);
    trace(fmt::format("{} ({} bytes, threshold {}, latest {}): {}", what, data.size(), show(thr),
                      show(d.latest), s ? "ok" : s.error().to_string()));
    ++stats_.writes;
    if (thr && ts < *thr) {
      ++stats_.expired;
      if (s || s.error().kind() != ErrorKind::Expired) {
        fail(what + " below the threshold " + std::to_string(*thr) + ": " +
             (s ? std::string("<success>") : s.error().to_string()));
      }
      return;
    }
    const bool continuous = d.options.index_continuous != 0;
    if (!d.latest || ts > *d.latest) {
      if (!check_ok(s, what)) return;
      if (continuous && d.latest) {
        // The skipped timestamps become filler entries: latest 10 and ts 13 add 11 and 12.
        for (std::int64_t t = *d.latest + 1; t < ts; ++t) d.entries.emplace(t, std::nullopt);
      }
      // A continuous index takes its base from the first timestamp written to it.
      if (continuous && !d.base) d.base = ts;
      d.entries[ts] = data;
      d.latest = ts;
      return;
    }
    bool has_entry = d.entries.contains(ts);
    // In a continuous index every slot between base and latest counts as having an entry, even if
    // the model holds none for it.
    if (continuous && ts < *d.latest && d.base && ts >= *d.base) has_entry = true;
    if (!has_entry) {
      if (s) {
        fail(what + ": succeeded without an index entry");
        return;
      }
      // A refused write older than latest may still have stored a new copy the index never
      // references, so the totals check widens by one.
      if (ts < *d.latest) ++d.orphans;
      return;
    }
    if (!check_ok(s, what)) return;
    d.entries[ts] = data;
  }

  void delete_some() {
    ModelDataset* d = some_dataset();
    if (d == nullptr) return;
    DatasetHandle* h = handle_of(*d);
    if (h == nullptr) return;
    std::int64_t ts = 0;
    // 80% delete an existing timestamp; otherwise one of latest-1, latest or latest+1 (around 0
    // when nothing is written).
    if (!d->entries.empty() && chance(0.8)) {
      auto it = d->entries.begin();
      std::advance(it, static_cast<long>(pick(d->entries.size())));
      ts = it->first;
    } else {
      ts = d->latest.value_or(0) + static_cast<std::int64_t>(pick(3)) - 1;
    }
    const std::string what = fmt::format("delete {} of {}/{}", ts, d->name, d->type);
    const Status s = h->delete_record(ts);
    const std::optional<std::int64_t> thr = threshold(*d);
    // The expectations are ordered: nothing written means NotFound before any threshold check,
    // then Expired below the threshold, then a failure of any kind where no record with data
    // exists.
    if (!d->latest) {
      if (s || s.error().kind() != ErrorKind::NotFound) fail(what + ": expected NotFound");
      return;
    }
    if (thr && ts < *thr) {
      if (s || s.error().kind() != ErrorKind::Expired) fail(what + ": expected Expired");
      return;
    }
    auto it = d->entries.find(ts);
    if (it == d->entries.end() || !it->second) {
      if (s) fail(what + ": succeeded without a record");
      return;
    }
    if (!check_ok(s, what)) return;
    // The entry stays as a deleted one, since its index entry still counts for min, max and
    // latest.
    it->second.reset();
  }

  void move_clock() {
    const unsigned r = static_cast<unsigned>(pick(100));
    // 55% a few seconds, 25% one to fifteen minutes, 10% whole hours that can cross the retention
    // hour, and 10% a wall clock step back of up to twenty minutes.
    if (r < 55) {
      clock_.advance(std::chrono::seconds(1 + pick(40)));
    } else if (r < 80) {
      clock_.advance(std::chrono::seconds(60 + pick(900)));
    } else if (r < 90) {
      clock_.advance(std::chrono::seconds(3600 * (1 + pick(30))));
    } else {
      // The wall clock steps back; the monotonic one does not.
      clock_.set_wall(clock_.wall() - std::chrono::seconds(1 + pick(1200)));
    }
  }

  // What a reclaim of `d` does to the model; `removed` when known.
  void model_reclaim(ModelDataset& d, std::optional<std::uint64_t> removed) {
    if (d.options.retention_window == 0) {
      if (removed && *removed != 0) fail("reclaim without a window removed segments");
      return;
    }
    const std::optional<std::int64_t> thr = threshold(d);
    if (!thr) {
      if (removed && *removed != 0) fail("reclaim without a threshold removed segments");
      return;
    }
    trace(fmt::format("reclaim {}/{} at threshold {}: {}", d.name, d.type, *thr,
                      removed ? std::to_string(*removed) : "background"));
    // Fixing floor here keeps later thresholds from dropping below this one when the wall clock
    // steps back.
    if (d.options.timestamp_units_per_second != 0) d.floor = *thr;
    const bool below = !d.entries.empty() && d.entries.begin()->first < *thr;
    // In the background case the model assumes removal happened whenever something lies below the
    // threshold or orphans exist.
    if (removed ? *removed > 0 : (below || d.orphans > 0)) {
      std::erase_if(d.entries, [&](const auto& e) { return e.first < *thr; });
      d.totals_exact = false;
      d.min_exact = false;
      if (d.entries.empty() && (!d.latest || *d.latest < *thr)) {
        // Everything was older than the threshold: every segment that held
        // a record is gone, and with it every total.
        ++stats_.full_clears;
        d.totals_exact = true;
        d.orphans = 0;
        // After a full clear only a sparse index has exact min and max again; a continuous index's
        // new base is unknown until reopened.
        d.min_exact = d.options.index_continuous == 0;
      }
    }
  }

  void reclaim_some() {
    ModelDataset* d = some_dataset();
    if (d == nullptr) return;
    DatasetHandle* h = handle_of(*d);
    if (h == nullptr) return;
    // Read before the reclaim, since the open-segment and zero-total checks apply only when a
    // threshold exists.
    const bool had_threshold = threshold(*d).has_value();
    auto n = h->reclaim_expired();
    if (!check_ok(n, "reclaim " + d->name + "/" + d->type)) return;
    stats_.reclaimed += *n;
    model_reclaim(*d, *n);
    if (had_threshold) {
      auto r = h->inspect();
      if (check_ok(r, "inspect after reclaim")) {
        expect_eq(r->open_data_segments, 0u, "open data segments after reclaim");
        expect_eq(r->open_index_segments, 0u, "open index segments after reclaim");
        if (d->entries.empty() && d->totals_exact) {
          expect_eq(r->index_segments, 0u, "index segments after everything expired");
          expect_eq(r->total_record_count, 0u, "records after everything expired");
          expect_eq(r->total_invalid_record_count, 0u, "invalid after everything expired");
          expect_eq(r->total_data_size, 0u, "data size after everything expired");
          expect_eq(r->total_uncompressed_size, 0u, "raw size after everything expired");
        }
      }
    }
  }

  // Decides which tasks are due at this monotonic time, moves their anchors to now, and predicts
  // the delay that follows; retention claims one task and reclaims every registered dataset in the
  // model before the store tick is checked against both. With flush_seconds_ 0 the flush is
  // claimed on every tick.
  void tick() {
    const MonoTime now = clock_.monotonic();
    std::uint64_t claimed = 0;
    const bool flush = now >= last_flush_ + std::chrono::seconds(flush_seconds_);
    const bool idle = now >= last_idle_ + std::chrono::seconds(60);
    const bool cache = cache_ != 0 && now >= last_cache_ + std::chrono::seconds(60);
    const bool retention = now >= next_retention_;
    if (flush) last_flush_ = now;
    if (idle) last_idle_ = now;
    if (cache) last_cache_ = now;
    // The next retention is recomputed from the current wall clock, which can sit a day or more
    // past the old one after large clock jumps.
    if (retention) next_retention_ = next_retention_from_now();
    claimed = (flush ? 1 : 0) + (idle ? 1 : 0) + (cache ? 1 : 0) + (retention ? 1 : 0);
    const std::chrono::nanoseconds delay = model_delay(now, retention);
    if (retention) {
      ++stats_.retention_ticks;
      for (auto& [key, d] : datasets_) {
        // Only registered datasets are modelled as reclaimed by background retention.
        if (d.registered) model_reclaim(d, std::nullopt);
      }
    }
    auto r = store_->tick_background_tasks();
    if (!check_ok(r, "tick")) return;
    expect_eq(r->tasks_run, claimed, "tasks_run");
    expect_eq(r->next_delay.count(), delay.count(), "next_delay");
  }

  // A closed handle joins stale_ and the dataset becomes unregistered, so the next open recomputes
  // latest from the entries.
  void close_some() {
    ModelDataset* d = some_dataset();
    if (d == nullptr || !d->handle) return;
    if (!check_ok(d->handle->close(), "close " + d->name + "/" + d->type)) return;
    stale_.push_back(*d->handle);
    if (stale_.size() > 4) stale_.erase(stale_.begin());
    d->handle.reset();
    d->registered = false;
  }

  void flush_some() {
    ModelDataset* d = some_dataset();
    if (d == nullptr) return;
    DatasetHandle* h = handle_of(*d);
    if (h == nullptr) return;
    // Half the time a plain flush; otherwise close_idle, after which no data or index segment may
    // stay open.
    if (chance(0.5)) {
      check_ok(h->flush(), "flush");
    } else {
      check_ok(h->close_idle(), "close_idle");
      auto r = h->inspect();
      if (check_ok(r, "inspect after close_idle")) {
        expect_eq(r->open_data_segments, 0u, "open data segments after close_idle");
        expect_eq(r->open_index_segments, 0u, "open index segments after close_idle");
      }
    }
  }

  // The writer flushes first so a second store on the same directory sees all its data. The
  // reader's records and inspect are checked against a copy of the model, its totals, range and
  // segment counts must equal the writer's, and every mutation through it must be refused.
  void reader_check() {
    ModelDataset* d = some_dataset();
    if (d == nullptr) return;
    DatasetHandle* h = handle_of(*d);
    if (h == nullptr || !check_ok(h->flush(), "flush before the reader")) return;
    auto mine = h->inspect();
    if (!check_ok(mine, "writer inspect")) return;
    StoreConfigBuilder c = config_;
    // The read-only choice is left unset; the store opened beside the writer must still come up
    // read-only.
    c.read_only(std::nullopt);
    auto s = Store::open(dir_.path(), c.build());
    if (!check_ok(s, "open reader")) return;
    std::unique_ptr<Store> reader = std::move(*s);
    if (!reader->read_only()) {
      fail("a store opened beside the writer is writable");
      return;
    }
    ++stats_.reader_checks;
    auto rh = chance(0.5) ? reader->open_dataset(d->name, d->type)
                          : reader->open_dataset_by_identifier(d->identifier);
    if (!check_ok(rh, "reader open " + d->name + "/" + d->type)) return;
    // The reader learns the latest timestamp from the newest index entry,
    // as a reopen would; the writer keeps what it wrote last.
    ModelDataset seen = *d;
    seen.handle.reset();
    seen.latest = d->entries.empty() ? std::nullopt : std::optional(d->entries.rbegin()->first);
    check_records(seen, *rh, "reader");
    auto theirs = rh->inspect();
    if (check_ok(theirs, "reader inspect")) {
      check_inspect(seen, *theirs, true, "reader");
      expect_eq(theirs->total_record_count, mine->total_record_count, "reader total records");
      expect_eq(theirs->total_invalid_record_count, mine->total_invalid_record_count,
                "reader total invalid");
      expect_eq(theirs->total_data_size, mine->total_data_size, "reader total data size");
      expect_eq(theirs->min_timestamp, mine->min_timestamp, "reader min_timestamp");
      expect_eq(theirs->max_timestamp, mine->max_timestamp, "reader max_timestamp");
      expect_eq(theirs->data_segments, mine->data_segments, "reader data segments");
      expect_eq(theirs->index_segments, mine->index_segments, "reader index segments");
    }
    check_refused(reader->create_dataset("z", "raw"), ErrorKind::InvalidData, "reader create");
    // Any success here fails the run; the error kind is not checked.
    if (reader->drop_dataset(d->name, d->type)) fail("a read-only store dropped a dataset");
    check_refused(reader->tick_background_tasks(), ErrorKind::InvalidData, "reader tick");
    check_refused(rh->reclaim_expired(), ErrorKind::InvalidData, "reader reclaim");
    if (rh->write(d->latest.value_or(0) + 1, bytes_of("x"))) fail("a read-only dataset wrote");
    check_ok(rh->close(), "reader close");
  }

  // Handles from the old store are dropped and every dataset marked unregistered, so later opens
  // rebuild latest from the entries; stale handles go too.
  void release_all() {
    for (auto& [key, d] : datasets_) {
      d.handle.reset();
      d.registered = false;
    }
    stale_.clear();
  }

  void reopen(bool other_config) {
    ++stats_.reopens;
    trace("reopen");
    // 70% of reopens close each handle explicitly first; the rest rely on releasing handles and
    // destroying the store.
    const bool close_first = chance(0.7);
    for (auto& [key, d] : datasets_) {
      if (close_first && d.handle) check_ok(d.handle->close(), "close before reopen");
    }
    release_all();
    store_.reset();
    if (other_config) choose_config();
    open_writer();
    // A failed open has already been reported; without a store nothing further can be checked.
    if (!store_) return;
    check_listing();
    // After the listing, about 70% of datasets are opened from disk and compared.
    for (auto& [key, d] : datasets_) {
      if (ok_ && chance(0.7)) check_dataset(d);
    }
  }

  const int steps_;
  TempDir dir_;
  ManualClock clock_;
  std::optional<ScopedClock> scoped_;
  StoreConfigBuilder config_;
  bool journal_ = false;
  // Zero means no cache task in the modelled schedule.
  std::uint64_t cache_ = 0;
  std::uint64_t flush_seconds_ = 15;
  std::uint64_t idle_seconds_ = 1800;
  std::uint8_t hour_ = 0;
  // Data segment size of the current store configuration, also assumed for datasets created with
  // defaults.
  std::uint64_t default_data_ = 4u << 20;
  // Monotonic times of the last flush, idle and cache tasks the model believes ran; reset at every
  // open.
  MonoTime last_flush_{};
  MonoTime last_idle_{};
  MonoTime last_cache_{};
  MonoTime next_retention_{};
  std::unique_ptr<Store> store_;
  // Ordered by (name, type), which check_listing relies on for the sorted names and types it
  // expects.
  std::map<Key, ModelDataset> datasets_;
  // Handles of dropped or closed datasets, at most four, all of which must refuse writes.
  std::vector<DatasetHandle> stale_;
  bool verbose_ = std::getenv("KELVARAN_STORE_MODEL_VERBOSE") != nullptr;
  Stats stats_;
};

// g_totals is reset first because each run adds into it; the EXPECT_GT checks fail the test if the
// seeds together never created, refused, dropped, expired, reclaimed or reopened anything.
TEST(StoreModelTest, DatasetsRecordsAndInspectionsFollowTheModel) {
  g_totals = {};
  run_model_seeds<StoreModelRun>("KELVARAN_STORE_MODEL", 6, 400);
  EXPECT_GT(g_totals.creates, 0u);
  EXPECT_GT(g_totals.refused_creates, 0u);
  EXPECT_GT(g_totals.drops, 0u);
  EXPECT_GT(g_totals.expired, 0u);
  EXPECT_GT(g_totals.reclaimed, 0u);
  EXPECT_GT(g_totals.reopens, 0u);
  fmt::print(
      "store model: {} creates ({} refused), {} drops, {} writes ({} expired), {} segments "
      "reclaimed, {} full clears, {} retention ticks, {} reopens, {} reader checks\n",
      g_totals.creates, g_totals.refused_creates, g_totals.drops, g_totals.writes, g_totals.expired,
      g_totals.reclaimed, g_totals.full_clears, g_totals.retention_ticks, g_totals.reopens,
      g_totals.reader_checks);
}

}  // namespace
}  // namespace kelvaran::testing
