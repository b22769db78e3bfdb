// A seeded random mix of everything that reaches the store journal: new
// records, corrections, rewrites of older timestamps, appends, deletes,
// write_now and write_next on journaled datasets and on one that is not,
// dataset creates and drops, flushes, idle closes and store reopens, with
// journal segments small enough to roll over all the time or large enough
// to seal their blocks. A model keeps the change record every step must
// leave, encoded here from the record format itself, and the run compares
// it with the journal read back by sequence and by range, with a read-only
// store opened beside the writer, and with what journal-queue groups are
// delivered, acknowledged, redelivered after expiry or a reopen, and given
// up on. The wall clock is a manual one, so that write_now, expiry and
// idle closes are part of the model too.
//
// KELVARAN_JOURNAL_MODEL_SEEDS (how many seeds), KELVARAN_JOURNAL_MODEL_SEED
// (the first one) and KELVARAN_JOURNAL_MODEL_OPS (steps per seed) widen the
// hunt locally; the default is a few seconds' worth.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dataset/meta.h"
#include "dataset_queue/dataset_queue.h"
#include "journal/record.h"
#include "support/model_steps.h"
#include "support/store_fixture.h"
#include "util/clock.h"

namespace kelvaran::testing {
namespace {

using std::chrono::milliseconds;

// Open-ended bounds for journal and dataset range queries, and the floor that threshold() clamps
// to when latest minus window would fall below int64.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
// The model's cap on how many sequences one group may hold pending. When a poll would need a new
// sequence and the list is already this long, ModelGroup::poll predicts a PendingFull refusal
// instead.
constexpr std::size_t kPendingCapacity = 226;

// ---- Change records, encoded from the format rather than by the engine ----

void put_le(Bytes& out, std::uint64_t v, int n) {
  // Writes the low n bytes of v, least significant first; for example, v 0x0102 with n 2 gives 02
  // then 01. Higher bytes are dropped, so each caller picks n wide enough for its field.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes a width code, then the identifier in the narrowest of 1, 2, 4 or 8 bytes that holds it.
// So 250 gives code 1 and one byte, 65530 gives code 2 and two bytes, 4294967290 gives code 3 and
// four bytes, and anything from 2^32 up gives code 4 and eight bytes.
void put_identifier(Bytes& out, std::uint64_t id) {
  if (id < (std::uint64_t{1} << 8)) {
    out.push_back(1);
    put_le(out, id, 1);
  } else if (id < (std::uint64_t{1} << 16)) {
    out.push_back(2);
    put_le(out, id, 2);
  } else if (id < (std::uint64_t{1} << 32)) {
    out.push_back(3);
    put_le(out, id, 4);
  } else {
    out.push_back(4);
    put_le(out, id, 8);
  }
}

// The lengths an append record carries: the record's size before the append and the number of
// bytes added. An append that creates a new record carries previous 0.
struct AppendLengths {
  std::uint32_t previous = 0;
  std::uint32_t appended = 0;
};

// Encodes a write, delete or append record: the code, the identifier, then tag 16 with timestamp,
// block offset and in-block position as 8, 8 and 2 little-endian bytes. Only appends add tag 17
// with the two 4-byte lengths. The timestamp is cast to unsigned, so a negative value keeps its
// two's-complement bytes.
Bytes index_change(std::uint8_t code, std::uint64_t id, const IndexInfo& at,
                   std::optional<AppendLengths> append = std::nullopt) {
  Bytes out{code};
  put_identifier(out, id);
  out.push_back(16);
  put_le(out, static_cast<std::uint64_t>(at.timestamp), 8);
  put_le(out, at.block_offset, 8);
  put_le(out, at.in_block, 2);
  if (append) {
    out.push_back(17);
    put_le(out, append->previous, 4);
    put_le(out, append->appended, 4);
  }
  return out;
}

// A tag byte, a two-byte little-endian length, then the value bytes themselves.
void put_tlv(Bytes& out, std::uint8_t tag, ByteSpan value) {
  out.push_back(tag);
  put_le(out, value.size(), 2);
  out.insert(out.end(), value.begin(), value.end());
}

// Create and drop records share one layout: code, identifier, then name, type and meta payload as
// tagged, length-prefixed fields. A drop therefore repeats the meta captured when the dataset was
// created.
Bytes dataset_change(std::uint8_t code, std::uint64_t id, std::string_view name,
                     std::string_view type, const Bytes& meta) {
  Bytes out{code};
  put_identifier(out, id);
  put_tlv(out, 16, ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  put_tlv(out, 17, ByteSpan(reinterpret_cast<const std::uint8_t*>(type.data()), type.size()));
  put_tlv(out, 18, meta);
  return out;
}

// Record codes written by the model. describe() decodes with the engine's own decoder, so a
// mismatch message shows both sides in the engine's terms.
constexpr std::uint8_t kCreate = 1;
constexpr std::uint8_t kDrop = 2;
constexpr std::uint8_t kWrite = 17;
constexpr std::uint8_t kDelete = 18;
constexpr std::uint8_t kAppend = 19;

// A record as the engine's own decoder sees it, for failure messages.
std::string describe(const Bytes& bytes) {
  // A record that won't decode becomes part of the message rather than a failure, because describe
  // only builds text for reports.
  auto r = JournalRecord::decode(bytes);
  if (!r) return "<undecodable: " + r.error().to_string() + ">";
  std::ostringstream s;
  s << "kind " << static_cast<int>(r->kind) << " id " << r->identifier;
  if (r->index_info) {
    s << " ts " << r->index_info->timestamp << " at " << r->index_info->block_offset << "/"
      << r->index_info->in_block;
  }
  if (r->append_info) {
    s << " append " << r->append_info->previous_len << "+" << r->append_info->appended_len;
  }
  if (r->name) s << " " << *r->name << "/" << r->dataset_type.value_or("");
  return s.str();
}

// ---- The model ----

struct Entry {
  // The model's view of one index entry: the bytes a read must return, and where the index points.
  // For a deleted entry, `at` is the location the delete record carried.
  Bytes data;
  IndexInfo at;
  bool deleted = false;
};

using Location = std::pair<std::uint64_t, std::uint16_t>;

// One dataset as the model expects it to be: its keys and options, every index entry by timestamp,
// the locations of live records, and the handle and queue it is currently open through.
struct ModelDataset {
  std::string name;
  std::string type;
  // Assigned by the store. create() checks that it is exactly one more than the highest identifier
  // handed out before.
  std::uint64_t identifier = 0;
  bool journaled = false;
  std::uint64_t window = 0;  // legacy retention: counted back from the latest
  std::uint64_t units = 0;   // timestamp units per second
  bool continuous = false;   // every timestamp from the first one has a slot
  std::size_t max_data = 0;  // the largest record its segments are given
  bool big_records = false;  // records of their own sealed block
  Bytes meta;
  // Every timestamp with an index entry; a deleted one keeps its entry.
  std::map<std::int64_t, Entry> entries;
  // Where the live records are: a new copy never lands on one of them.
  std::set<Location> live;
  // The highest timestamp ever written successfully. Deletes leave it where it is, and
  // settle_write only raises it.
  std::optional<std::int64_t> latest;
  // Empty after a close, a drop or a reopen; handle() opens the dataset again on demand and checks
  // the reopened state against the model.
  std::optional<DatasetHandle> handle;
  // The dataset's queue once opened through `handle`; its push is a
  // write_next.
  std::optional<DatasetQueue> queue;

  // Computed in 128 bits, so latest near the int64 minimum can't overflow. Example: latest 100 and
  // window 30 give 70, so 69 is expired and 70 is not. With no window, or before the first write,
  // nothing expires.
  std::optional<std::int64_t> threshold() const {
    if (window == 0 || !latest) return std::nullopt;
    const __int128 t = static_cast<__int128>(*latest) - static_cast<__int128>(window);
    return t < kI64Min ? kI64Min : static_cast<std::int64_t>(t);
  }
  bool expired(std::int64_t ts) const {
    const std::optional<std::int64_t> t = threshold();
    return t && ts < *t;
  }
  // Whether a write below the latest at `ts` finds no entry to replace and
  // no slot to fill.
  bool unwritable(std::int64_t ts) const {
    if (!latest || ts >= *latest) return false;
    // entries is never empty here, because settle_write sets latest only while it adds an entry.
    // In a continuous index every timestamp from the first entry upward is a slot.
    if (continuous) return ts < entries.begin()->first;
    // A deleted entry still counts, so rewriting a deleted timestamp below the latest is expected
    // to succeed.
    return !entries.contains(ts);
  }
};

// One sequence a group has been handed but not finished. A done entry stays in the list until
// every entry before it is done too.
struct Pending {
  std::int64_t sequence = 0;
  std::int64_t start = 0;  // 0: not running
  bool done = false;       // acknowledged or given up
  // How many times the sequence has been delivered. poll() caps this at 255.
  int retries = 0;
};

// The state the engine must keep for one consumer group: the processed watermark, the pending
// list, and the wake counts of the open consumer.
struct ModelGroup {
  std::string name;
  ConsumerGroupConfig config;
  bool exists = false;
  std::int64_t processed = 0;
  std::vector<Pending> pending;
  std::optional<JournalQueueConsumer> consumer;
  // Shared, so the counter the wake callback captured stays valid when groups_ reallocates as
  // another group is added.
  std::shared_ptr<std::int64_t> wakes = std::make_shared<std::int64_t>(0);
  // One wake for each record expected since this consumer opened; after_step requires the callback
  // count to match it exactly.
  std::int64_t wakes_expected = 0;
  // The chance that poll_group acknowledges each delivery it receives.
  double ack_rate = 0.8;

  // Moves the watermark past the leading run of done entries. Example: processed 4 and pending [5
  // done, 6 done, 7 running] become processed 6 and pending [7]. Done entries behind a running one
  // stay put.
  void pop_done_prefix() {
    std::size_t n = 0;
    while (n < pending.size() && pending[n].done) ++n;
    if (n == 0) return;
    processed = std::max(processed, pending[n - 1].sequence);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
  }
  bool has(std::int64_t s) const {
    return std::any_of(pending.begin(), pending.end(),
                       [&](const Pending& p) { return p.sequence == s; });
  }
  // What loading the state file does.
  void load() {
    // After a reload, every unfinished sequence counts as not running, so the next poll delivers
    // it again whatever its expiry setting.
    pop_done_prefix();
    for (Pending& p : pending) {
      if (!p.done) p.start = 0;
    }
  }

  struct Poll {
    std::optional<std::int64_t> sequence;
    bool pending_full = false;
  };
  // The delivery one poll at `now` must make, applied to the model.
  Poll poll(std::int64_t now, std::int64_t next_sequence) {
    // Walks the pending list in order and takes the first entry that is idle, or that has run for
    // at least running_expired_seconds when that setting is nonzero.
    std::optional<std::int64_t> picked;
    for (Pending& p : pending) {
      if (p.done) continue;
      const bool eligible = p.start == 0 || (config.running_expired_seconds != 0 &&
                                             now - p.start >= config.running_expired_seconds);
      if (!eligible) continue;
      // A sequence that has used up a nonzero retry limit is given up on instead of delivered. It
      // is marked done, so it can still move the watermark.
      if (config.max_retry_count != 0 && p.retries >= config.max_retry_count) {
        p.done = true;
        continue;
      }
      // retries counts this delivery too. After this line, a repeat delivery always has retries of
      // 2 or more, and a first one has 1.
      p.retries = std::min(255, p.retries + 1);
      p.start = now;
      picked = p.sequence;
      break;
    }
    pop_done_prefix();
    if (picked) return {picked, false};
    // With nothing to redeliver, the new sequence is the first one after the watermark that isn't
    // pending. Example: processed 4, pending [5 running, 6 done] and next_sequence 9 give 7.
    std::int64_t s = processed + 1;
    while (s < next_sequence && has(s)) ++s;
    if (s >= next_sequence) return {};
    // Capacity is checked only once there is a new sequence to hand out, so an empty journal never
    // gives PendingFull.
    if (pending.size() >= kPendingCapacity) return {std::nullopt, true};
    pending.push_back(Pending{s, now, false, 0});
    return {s, false};
  }
  // False when the sequence is not pending.
  bool ack(std::int64_t s) {
    for (Pending& p : pending) {
      if (p.sequence != s) continue;
      p.done = true;
      pop_done_prefix();
      return true;
    }
    return false;
  }
};

// Per-seed counts, summed into g_totals. The test requires several of them to be nonzero across
// all seeds, so a run that never reaches in-place rewrites, appends, deliveries or reopens fails.
struct Stats {
  std::uint64_t records = 0;
  std::uint64_t in_place = 0;
  std::uint64_t appends_in_place = 0;
  std::uint64_t appends_refused = 0;
  std::uint64_t refusals = 0;
  std::uint64_t deliveries = 0;
  std::uint64_t redeliveries = 0;
  std::uint64_t reopens = 0;
  std::uint64_t reader_checks = 0;
  std::uint64_t segments = 0;
  std::uint64_t sealed_blocks = 0;
};

// Global across every seed of one test run; the test resets it before running.
Stats g_totals;

// ---- Data ----

Bytes pattern(std::size_t n, std::uint32_t seed) {
  // Deterministic, compressible bytes. With seed 0 this is seven 0s, seven 1s and so on up to 22,
  // then the cycle repeats; noise() gives the incompressible case.
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i / 7 + seed) % 23);
  return out;
}

template <class T>
std::string text_of_error(const Result<T>& r) {
  return r ? std::string("<success>") : r.error().to_string();
}

// ---- The run ----

class ModelRun : public ModelSteps {
 public:
  ModelRun(std::uint64_t seed, int steps) : ModelSteps(seed), steps_(steps) {}

  // Fixed order: configuration, identifier floor, writer store, starting datasets, first group,
  // random steps, a final reopen and drain, then the segment count. Each stage after a failure is
  // skipped through ok_.
  void run() {
    scoped_.emplace(clock_);
    choose_config();
    // Identifiers that soon need a wider field in the records.
    static constexpr std::uint64_t kFirstIdentifiers[] = {0, 250, 65530, 4294967290u};
    // Example: with 250 picked, the first creates get 251 to 255 and fit in one byte, and from 256
    // on the identifier needs the two-byte field.
    max_identifier_ = kFirstIdentifiers[pick(std::size(kFirstIdentifiers))];
    if (max_identifier_ != 0) {
      // Written before the store opens. create() then expects each new dataset to receive the
      // identifier right after this one.
      write_text(dir_.path() / "max_identifier", std::to_string(max_identifier_));
    }
    open_writer();
    // A few journaled datasets (one with legacy retention, one counting
    // milliseconds, one with a continuous index) and one that is not.
    create(true, 0, 0, false);
    // Retention window of 20 to 59 timestamp units.
    create(true, 20 + rng_() % 40, 0, false);
    create(true, 0, 1000, chance(0.5));
    create(true, 0, 0, true);
    create(false, 0, 0, false);
    // Opened after four journaled creates, so its watermark starts at 4 and those create records
    // are never delivered to it.
    open_group("all", ConsumerGroupConfig{0, 0}, 0.95);
    for (step_ = 0; step_ < steps_ && ok_; ++step_) {
      one_step();
      if (ok_) after_step();
    }
    if (ok_) {
      // The final reopen checks the whole journal again after closing; the drain then requires
      // every group to reach the journal's end with nothing pending.
      reopen();
      if (ok_) drain_all();
    }
    if (ok_) count_segments();
    // Set KELVARAN_JOURNAL_MODEL_VERBOSE to see per-seed sizes and group states.
    if (std::getenv("KELVARAN_JOURNAL_MODEL_VERBOSE")) {
      fmt::print("seed {}: journal segment {}, {} records, {} segments, {} sealed, {} deliveries\n",
                 seed_, journal_size_, size(), stats_.segments, stats_.sealed_blocks,
                 stats_.deliveries);
      for (const ModelGroup& g : groups_) {
        fmt::print("  group {} processed {} pending {}\n", g.name, g.processed, g.pending.size());
      }
    }
    // Everything is closed before the totals are taken, so a seed's handles never outlive its
    // temporary directory.
    close_all();
    g_totals.records += stats_.records;
    g_totals.in_place += stats_.in_place;
    g_totals.appends_in_place += stats_.appends_in_place;
    g_totals.appends_refused += stats_.appends_refused;
    g_totals.refusals += refusals();
    g_totals.deliveries += stats_.deliveries;
    g_totals.redeliveries += stats_.redeliveries;
    g_totals.reopens += stats_.reopens;
    g_totals.reader_checks += stats_.reader_checks;
    g_totals.segments += stats_.segments;
    g_totals.sealed_blocks += stats_.sealed_blocks;
  }

 private:
  // ---- Helpers ----

  std::int64_t now_seconds() const {
    // Whole seconds of the manual clock, truncated toward zero.
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall()).count();
  }

  Bytes data_for(const ModelDataset& d) {
    // Sizes: 4% empty, 51% 1 to 64 bytes, 30% 65 to 2064 bytes, then large records up to the
    // dataset's max_data, and 2% very large ones on datasets with 1 MiB segments.
    const unsigned r = pick(100);
    std::size_t n = 0;
    if (r < 4) {
      n = 0;
    } else if (r < 55) {
      n = 1 + pick(64);
    } else if (r < 85) {
      n = 65 + pick(2000);
    } else if (r < 98 || !d.big_records) {
      // 2000 up to max_data - 1. max_data is always at least 4096 here, so the pick range is
      // positive.
      n = 2000 + pick(d.max_data - 2000);
    } else {
      // Between 256 KiB and 320 KiB, well past a quarter of the smaller segment sizes.
      n = (256u << 10) + pick(64u << 10);
    }
    const auto seed = static_cast<std::uint32_t>(rng_());
    // About a third incompressible noise, the rest compressible pattern bytes, so both codec paths
    // see real data.
    return chance(0.35) ? noise(n, seed) : pattern(n, seed);
  }

  // The only place journal_ grows, so sequence s is always journal_[s - 1] and what_[s - 1] names
  // the step that made it. Each group with an open consumer expects exactly one more wake.
  void expect_record(Bytes bytes, std::string what) {
    ++stats_.records;
    journal_.push_back(std::move(bytes));
    what_.push_back(std::move(what) + " @" + std::to_string(step_));
    for (ModelGroup& g : groups_) {
      if (g.consumer) ++g.wakes_expected;
    }
  }

  std::int64_t size() const { return static_cast<std::int64_t>(journal_.size()); }

  ModelDataset* pick_dataset() {
    // Callers that dereference the result rely on store_step never dropping the last dataset.
    if (datasets_.empty()) return nullptr;
    return &datasets_[pick(datasets_.size())];
  }

  // ---- Store and config ----

  void choose_config() {
    static constexpr std::uint64_t kJournalSizes[] = {256,   512,     2048,   8192,
                                                      65536, 1 << 20, 1 << 20};
    // 1 MiB appears twice, so about 2 seeds in 7 get segments large enough for bursts to seal
    // blocks, while 256-byte segments roll over almost at once.
    journal_size_ = kJournalSizes[pick(std::size(kJournalSizes))];
    config_ = small_store_config();
    // The initial segment is 128, 256, 512 or 1024 bytes, capped by the segment size. Flushing is
    // left to explicit calls, and datasets go idle after one second of manual time.
    config_.data_segment_size(journal_size_)
        .initial_data_segment_size(std::min<std::uint64_t>(journal_size_, 128u << pick(4)))
        .compress_type(static_cast<std::uint8_t>(pick(2)))
        .compress_level(static_cast<std::uint8_t>(1 + pick(9)))
        .flush_interval(Duration::zero())
        .idle_timeout(Duration::from_seconds(1))
        .enable_journal(true);
  }

  void open_writer() {
    // If either open fails, check_ok records the failure and this returns early. queue_ is only
    // set once store_ is.
    auto s = Store::open(dir_.path(), config_.build());
    if (!check_ok(s, "open store")) return;
    store_ = std::move(*s);
    auto q = store_->open_journal_queue();
    if (!check_ok(q, "open journal queue")) return;
    queue_ = *q;
  }

  // ---- Groups ----

  void open_group(const std::string& name, ConsumerGroupConfig config, double ack_rate) {
    // Reopening an existing group keeps its model state; only a group seen for the first time is
    // added.
    ModelGroup* g = group(name);
    if (g == nullptr) {
      groups_.push_back(ModelGroup{.name = name, .config = config, .ack_rate = ack_rate});
      g = &groups_.back();
    }
    if (!g->exists) {
      g->exists = true;
      // A new group's watermark is the current end of the journal, so it is only ever delivered
      // records written after it opened.
      g->processed = size();
    } else {
      // A group that existed before models the engine reloading its saved state, with unfinished
      // sequences made idle again.
      g->load();
    }
    auto c = queue_->open_consumer(name, config);
    if (!check_ok(c, "open consumer " + name)) return;
    g->consumer.emplace(std::move(*c));
    *g->wakes = 0;
    g->wakes_expected = 0;
    // The callback captures its own reference to the counter, not the group.
    std::shared_ptr<std::int64_t> wakes = g->wakes;
    check_ok(g->consumer->poll_callback(make_wake_callback([wakes] { ++*wakes; })),
             "poll_callback");
  }

  // The returned pointer is valid only until the next push_back to groups_.
  ModelGroup* group(const std::string& name) {
    for (ModelGroup& g : groups_) {
      if (g.name == name) return &g;
    }
    return nullptr;
  }

  // Polls as the model says a consumer would, acknowledging most of what
  // comes; `limit` polls at most.
  void poll_group(ModelGroup& g, int limit) {
    for (int i = 0; i < limit && ok_; ++i) {
      // The model decides first, using the model's journal end plus one as the next sequence, and
      // then the engine's answer is compared with that decision.
      const ModelGroup::Poll want = g.poll(now_seconds(), size() + 1);
      auto got = g.consumer->poll(milliseconds(0));
      const std::string what = "poll " + g.name;
      if (want.pending_full) {
        // A PendingFull refusal ends this round of polling, since nothing changed in the model.
        check_refused(got, ErrorKind::PendingFull, what);
        return;
      }
      if (!check_ok(got, what)) return;
      // When the model expects nothing, the engine must deliver nothing too, and polling stops.
      if (!want.sequence) {
        if (got->has_value()) {
          fail(what + ": delivered " + std::to_string((*got)->sequence) + ", expected nothing");
        }
        return;
      }
      if (!got->has_value()) {
        fail(what + ": delivered nothing, expected " + std::to_string(*want.sequence));
        return;
      }
      const JournalEntry& e = **got;
      if (e.sequence != *want.sequence) {
        fail(what + ": delivered " + std::to_string(e.sequence) + ", expected " +
             std::to_string(*want.sequence));
        return;
      }
      // A delivered entry must carry exactly the bytes the model encoded for that sequence.
      if (e.data != journal_[e.sequence - 1]) {
        fail(what + ": sequence " + std::to_string(e.sequence) + " holds " + describe(e.data) +
             ", expected " + describe(journal_[e.sequence - 1]));
        return;
      }
      ++stats_.deliveries;
      bool redelivery = false;
      // The model poll has already run, so a retries count above 1 here means this sequence was
      // delivered before.
      for (const Pending& p : g.pending) {
        if (p.sequence == e.sequence && p.retries > 0) redelivery = true;
      }
      if (redelivery) ++stats_.redeliveries;
      if (chance(g.ack_rate)) ack(g, e.sequence);
    }
  }

  void ack(ModelGroup& g, std::int64_t s) {
    // The model's answer comes first. A sequence the model doesn't hold pending must be refused
    // with NotFound.
    const bool pending = g.ack(s);
    Status st = g.consumer->ack(s);
    const std::string what = "ack " + g.name + " " + std::to_string(s);
    if (pending) {
      check_ok(st, what);
    } else {
      check_refused(st, ErrorKind::NotFound, what);
    }
  }

  void ack_some(ModelGroup& g) {
    // 85% of the time this acknowledges a pending sequence, either an outstanding one (the oldest
    // is favoured) or any listed one, done ones included.
    if (!g.pending.empty() && chance(0.85)) {
      // Mostly the oldest outstanding one, which lets the watermark move.
      std::int64_t s = g.pending[pick(g.pending.size())].sequence;
      for (const Pending& p : g.pending) {
        if (!p.done && chance(0.7)) {
          s = p.sequence;
          break;
        }
      }
      ack(g, s);
    } else {
      // Not pending: long processed, or not delivered yet.
      ack(g, chance(0.5) ? g.processed : size() + 1 + static_cast<std::int64_t>(pick(3)));
    }
  }

  // Everything outstanding acknowledged, then every record left delivered.
  void drain_all() {
    op_ = "drain";
    for (ModelGroup& g : groups_) {
      if (!g.consumer) continue;
      std::vector<std::int64_t> outstanding;
      for (const Pending& p : g.pending) {
        if (!p.done) outstanding.push_back(p.sequence);
      }
      // Acknowledged before polling, so redeliveries of these can't hold up the drain.
      for (const std::int64_t s : outstanding) ack(g, s);
      g.ack_rate = 1;
      // The limit is only a bound: the loop ends at the first poll where the model expects
      // nothing.
      poll_group(g, 1 << 20);
      // With every delivery acknowledged, the watermark must reach the last sequence and nothing
      // may be left pending.
      if (ok_ && (g.processed != size() || !g.pending.empty())) {
        fail("group " + g.name + " drained to " + std::to_string(g.processed));
      }
    }
  }

  // ---- Datasets ----

  DatasetOptionsBuilder options_for(ModelDataset& d, bool journaled) {
    // The chosen segment size also fixes what data_for may generate: max_data is a quarter of it
    // (16 KiB gives 4096), and only 1 MiB segments get the very large records.
    static constexpr std::uint64_t kDataSizes[] = {16u << 10, 64u << 10, 1u << 20};
    const std::uint64_t data = kDataSizes[pick(std::size(kDataSizes))];
    d.max_data = data / 4;
    d.big_records = data >= (1u << 20);
    DatasetOptionsBuilder b;
    b.data_segment_size(data)
        .initial_data_segment_size(chance(0.5) ? 4096 : data)
        .index_segment_size(chance(0.5) ? 4096 : 16384)
        .initial_index_segment_size(4096)
        .compress_type(static_cast<std::uint8_t>(pick(2)))
        .compress_level(static_cast<std::uint8_t>(1 + pick(5)))
        .retention_window(d.window)
        .timestamp_units_per_second(d.units)
        .index_continuous(d.continuous ? 1 : 0)
        .enable_journal(journaled);
    return b;
  }

  // On success this adds the dataset to the model and expects a create record if the dataset is
  // journaled. On failure, nothing in the model changes, including the identifier floor.
  void create(bool journaled, std::uint64_t window, std::uint64_t units, bool continuous,
              std::optional<std::pair<std::string, std::string>> key = std::nullopt) {
    ModelDataset d;
    d.continuous = continuous;
    if (key) {
      d.name = key->first;
      d.type = key->second;
    } else {
      d.name = "d" + std::to_string(next_name_++);
      d.type = chance(0.5) ? "raw" : "t" + std::to_string(pick(3));
    }
    d.journaled = journaled;
    d.window = window;
    d.units = units;
    std::optional<DatasetOptionsBuilder> options;
    // The store's own defaults make an unjournaled dataset of the store's
    // segment sizes, when those are sizes a dataset can work with.
    if (!journaled && window == 0 && units == 0 && !continuous && journal_size_ >= (64u << 10) &&
        chance(0.5)) {
      // With store defaults, the record sizes follow the store's journal segment size instead of
      // options_for.
      d.max_data = journal_size_ / 4;
      d.big_records = journal_size_ >= (1u << 20);
    } else {
      options = options_for(d, journaled);
    }
    op_ = "create " + d.name + "/" + d.type;
    auto h = store_->create_dataset(d.name, d.type, options);
    if (!check_ok(h, "create")) return;
    // The floor advances only after a successful create, matching a store that hands out
    // consecutive identifiers.
    d.identifier = ++max_identifier_;
    if (h->identifier() != d.identifier) {
      fail("identifier " + std::to_string(h->identifier()) + ", expected " +
           std::to_string(d.identifier));
      return;
    }
    // The meta bytes are read from the dataset's file, since the create record must carry exactly
    // what was stored there.
    auto meta = DatasetMeta::read_payload(store_->root() / d.name / d.type / "meta");
    if (!check_ok(meta, "meta payload")) return;
    d.meta = *meta;
    d.handle = *h;
    // An unjournaled dataset leaves no record and wakes no consumer.
    if (journaled) {
      expect_record(dataset_change(kCreate, d.identifier, d.name, d.type, d.meta),
                    "create " + d.name);
    }
    datasets_.push_back(std::move(d));
  }

  // Returns the open handle, or reopens the dataset by name or, 30% of the time, by identifier. A
  // reopened handle must agree with the model on identifier, latest timestamp and whether it is
  // journaled.
  DatasetHandle* handle(ModelDataset& d) {
    if (d.handle) return &*d.handle;
    const bool by_id = chance(0.3);
    auto h = by_id ? store_->open_dataset_by_identifier(d.identifier)
                   : store_->open_dataset(d.name, d.type);
    if (!check_ok(h, "open " + d.name)) return nullptr;
    if (h->identifier() != d.identifier) {
      fail("opened " + d.name + " with identifier " + std::to_string(h->identifier()));
      return nullptr;
    }
    if (h->latest_timestamp() != d.latest) {
      fail("opened " + d.name + " with latest " +
           std::to_string(h->latest_timestamp().value_or(-1)) + ", expected " +
           std::to_string(d.latest.value_or(-1)));
      return nullptr;
    }
    auto inspect = h->inspect();
    if (!check_ok(inspect, "inspect")) return nullptr;
    if (inspect->has_journal != d.journaled) {
      fail(d.name + " has_journal " + std::to_string(inspect->has_journal));
      return nullptr;
    }
    d.handle = *h;
    return &*d.handle;
  }

  // The dataset's index entry at `ts` as it is now.
  std::optional<IndexInfo> entry_now(ModelDataset& d, std::int64_t ts) {
    // Exactly one index entry must exist at ts. A deleted entry still shows, with block_offset set
    // to the uint64 maximum; settle_write and delete_at both rely on this.
    auto entries = d.handle->index_entries_in_range(ts, ts);
    if (!check_ok(entries, "index entry")) return std::nullopt;
    if (entries->size() != 1) {
      fail("index holds " + std::to_string(entries->size()) + " entries at " + std::to_string(ts));
      return std::nullopt;
    }
    const IndexEntry& e = (*entries)[0];
    return IndexInfo{e.timestamp, e.location.block_offset, e.location.in_block};
  }

  // After a successful write of `data` at `ts`: where the record went, with
  // the model told; nullopt on a mismatch.
  std::optional<IndexInfo> settle_write(ModelDataset& d, std::int64_t ts, const Bytes& data) {
    // Checks that the index points at a real record and that reading it back returns the bytes
    // written, then updates the model's live locations and latest timestamp.
    const std::optional<IndexInfo> at = entry_now(d, ts);
    if (!at) return std::nullopt;
    if (at->block_offset == std::numeric_limits<std::uint64_t>::max()) {
      fail("written record at " + std::to_string(ts) + " has a deleted entry");
      return std::nullopt;
    }
    auto read = d.handle->read(ts);
    if (!check_ok(read, "read back")) return std::nullopt;
    if (!read->has_value() || (*read)->data != data) {
      fail("record at " + std::to_string(ts) + " does not read back as written");
      return std::nullopt;
    }
    const Location loc{at->block_offset, at->in_block};
    auto prior = d.entries.find(ts);
    const bool prior_live = prior != d.entries.end() && !prior->second.deleted;
    const bool same_place = prior_live && prior->second.at.block_offset == at->block_offset &&
                            prior->second.at.in_block == at->in_block;
    // Same place means the record was overwritten where it lay, which only a write at the latest
    // timestamp may do.
    if (same_place) {
      // Only the latest record is corrected in place.
      if (!d.latest || ts != *d.latest) {
        fail("rewrite of " + std::to_string(ts) + " below the latest kept its place");
        return std::nullopt;
      }
      ++stats_.in_place;
    } else {
      // Any copy placed elsewhere must not land on the location of another live record.
      if (d.live.contains(loc)) {
        fail("record at " + std::to_string(ts) + " landed on a live record's place " +
             std::to_string(loc.first) + "/" + std::to_string(loc.second));
        return std::nullopt;
      }
      // The replaced record's old location is free again, so a later copy may reuse it.
      if (prior_live) d.live.erase({prior->second.at.block_offset, prior->second.at.in_block});
      d.live.insert(loc);
    }
    d.entries[ts] = Entry{data, *at, false};
    if (!d.latest || ts > *d.latest) d.latest = ts;
    return at;
  }

  // A write at `ts` through `call`, with the outcome the model predicts.
  template <class Call>
  void write_at(ModelDataset& d, std::int64_t ts, const Bytes& data, Call call) {
    // Taken before the call, because a successful write may move latest and change the answer.
    const bool missing = d.unwritable(ts);
    Status st = call();
    // Expiry is checked before missing, so a timestamp that is both expired and unwritable must be
    // refused as Expired.
    if (d.expired(ts)) {
      check_refused(st, ErrorKind::Expired, op_);
      return;
    }
    if (missing) {
      check_refused(st, ErrorKind::NotFound, op_);
      return;
    }
    if (!check_ok(st, op_)) return;
    const std::optional<IndexInfo> at = settle_write(d, ts, data);
    if (at && d.journaled) {
      expect_record(index_change(kWrite, d.identifier, *at), op_);
    }
  }

  // Checks run in this order: expiry, then below-latest (InvalidData), then empty data (accepted,
  // with no change and no record), then a new timestamp, then an append onto the latest record
  // itself.
  void append_at(ModelDataset& d, std::int64_t ts, const Bytes& data, bool now) {
    DatasetHandle& h = *d.handle;
    Status st = now ? h.append_now(data) : h.append(ts, data);
    if (d.expired(ts)) {
      check_refused(st, ErrorKind::Expired, op_);
      return;
    }
    if (d.latest && ts < *d.latest) {
      check_refused(st, ErrorKind::InvalidData, op_);
      return;
    }
    if (data.empty()) {
      check_ok(st, op_);
      return;
    }
    // An append at a new timestamp creates a record, journaled as an append with previous length
    // 0.
    if (!d.latest || ts > *d.latest) {
      if (!check_ok(st, op_)) return;
      const std::optional<IndexInfo> at = settle_write(d, ts, data);
      if (at && d.journaled) {
        expect_record(index_change(kAppend, d.identifier, *at,
                                   AppendLengths{0, static_cast<std::uint32_t>(data.size())}),
                      op_);
      }
      return;
    }
    // Only ts equal to the latest reaches this point, and that timestamp always has an entry.
    Entry& e = d.entries.at(ts);
    if (e.deleted) {
      check_refused(st, ErrorKind::NotFound, op_);
      return;
    }
    if (!st) {
      // The block of the latest record may be sealed or full; then the
      // append is refused and nothing changes.
      const ErrorKind k = st.error().kind();
      // Only these two refusals are allowed; either way, the record must read back unchanged.
      if (k != ErrorKind::InvalidData && k != ErrorKind::SegmentFull) {
        fail(op_ + ": refused with " + st.error().to_string());
        return;
      }
      ++stats_.appends_refused;
      auto read = h.read(ts);
      if (check_ok(read, "read after refused append") &&
          (!read->has_value() || (*read)->data != e.data)) {
        fail("a refused append changed the record at " + std::to_string(ts));
      }
      return;
    }
    ++stats_.appends_in_place;
    // Example: a 10-byte record given 5 more bytes is journaled as AppendLengths{10, 5} and then
    // holds 15 bytes.
    const std::uint32_t previous = static_cast<std::uint32_t>(e.data.size());
    e.data.insert(e.data.end(), data.begin(), data.end());
    const std::optional<IndexInfo> at = entry_now(d, ts);
    if (!at) return;
    // An append in place must keep the record's index location exactly as it was.
    if (*at != e.at) {
      fail("an append moved the record at " + std::to_string(ts));
      return;
    }
    auto read = h.read(ts);
    if (check_ok(read, "read after append") && (!read->has_value() || (*read)->data != e.data)) {
      fail("appended record at " + std::to_string(ts) + " does not read back");
      return;
    }
    if (d.journaled) {
      expect_record(index_change(kAppend, d.identifier, e.at,
                                 AppendLengths{previous, static_cast<std::uint32_t>(data.size())}),
                    op_);
    }
  }

  void delete_at(ModelDataset& d, std::int64_t ts) {
    Status st = d.handle->delete_record(ts);
    // Before any write, every delete is NotFound, ahead of any expiry check.
    if (!d.latest) {
      check_refused(st, ErrorKind::NotFound, op_);
      return;
    }
    if (d.expired(ts)) {
      check_refused(st, ErrorKind::Expired, op_);
      return;
    }
    auto it = d.entries.find(ts);
    if (it == d.entries.end() || it->second.deleted) {
      check_refused(st, ErrorKind::NotFound, op_);
      return;
    }
    if (!check_ok(st, op_)) return;
    // The delete record carries the location the entry had before it was deleted.
    const IndexInfo before = it->second.at;
    it->second.deleted = true;
    d.live.erase({before.block_offset, before.in_block});
    // The entry remains in the index, but it must now hold the deleted marker instead of a
    // location.
    const std::optional<IndexInfo> now = entry_now(d, ts);
    if (now && now->block_offset != std::numeric_limits<std::uint64_t>::max()) {
      fail("deleted entry at " + std::to_string(ts) + " still points at a record");
      return;
    }
    if (d.journaled) expect_record(index_change(kDelete, d.identifier, before), op_);
  }

  std::int64_t clock_timestamp(const ModelDataset& d) const {
    // Manual clock seconds times the dataset's units, with 0 treated as 1. Example: 5 s at 1000
    // units gives 5000.
    return now_seconds() * static_cast<std::int64_t>(d.units == 0 ? 1 : d.units);
  }

  // A timestamp with an entry below the latest, deleted or not.
  std::optional<std::int64_t> older_entry(const ModelDataset& d) {
    // The last key is always the latest, since deleted entries stay in the map. Picking among the
    // others gives a timestamp strictly below the latest.
    if (d.entries.size() < 2) return std::nullopt;
    auto it = d.entries.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(d.entries.size() - 1)));
    return it->first;
  }

  std::optional<std::int64_t> live_entry(const ModelDataset& d) {
    std::vector<std::int64_t> live;
    for (const auto& [ts, e] : d.entries) {
      if (!e.deleted) live.push_back(ts);
    }
    if (live.empty()) return std::nullopt;
    // Mostly recent ones, which the retention dataset still accepts.
    const std::size_t n = live.size();
    // Example: with 20 live timestamps, 70% of picks take one of the newest 8, and the rest take
    // any of the 20.
    return live[chance(0.7) ? n - 1 - pick(std::min<std::size_t>(n, 8)) : pick(n)];
  }

  void dataset_step(ModelDataset& d) {
    if (handle(d) == nullptr) return;
    DatasetHandle& h = *d.handle;
    // Shares: 30% new writes, 10% corrections, 8% rewrites, 2% never-written slots, 17% appends,
    // 11% deletes, 8% write_next or push, 7% write_now, 3% append_now, 2% flush, 2% idle close.
    const unsigned r = pick(100);
    // A dataset with nothing written starts at a timestamp from 1 to 50, and the first branch is
    // always taken for it.
    const std::int64_t base = d.latest.value_or(static_cast<std::int64_t>(1 + pick(50)));
    if (r < 30 || !d.latest) {
      const std::int64_t ts = d.latest ? base + 1 + static_cast<std::int64_t>(pick(3)) : base;
      const Bytes data = data_for(d);
      op_ = "write new " + d.name + " " + std::to_string(ts);
      write_at(d, ts, data, [&] { return h.write(ts, data); });
    } else if (r < 40) {
      const Bytes data = data_for(d);
      op_ = "correct " + d.name + " " + std::to_string(*d.latest);
      // Correcting the latest is the case that may overwrite in place.
      write_at(d, *d.latest, data, [&] { return h.write(*d.latest, data); });
    } else if (r < 48) {
      const std::optional<std::int64_t> ts = older_entry(d);
      if (!ts) return;
      const Bytes data = data_for(d);
      op_ = "rewrite " + d.name + " " + std::to_string(*ts);
      write_at(d, *ts, data, [&] { return h.write(*ts, data); });
    } else if (r < 50) {
      // A timestamp below the latest that was never written: refused in a
      // sparse index, a filler or a slot never written filled in a
      // continuous one (unless it lies below the first timestamp).
      std::int64_t ts = *d.latest - 1 - static_cast<std::int64_t>(pick(5));
      if (chance(0.3)) {
        // Sometimes the range starts two below the first entry, so the writes a continuous index
        // must refuse are covered too.
        const std::int64_t lo = d.entries.begin()->first - 2;
        ts = lo + static_cast<std::int64_t>(pick(static_cast<std::uint64_t>(*d.latest - lo)));
      }
      if (d.entries.contains(ts)) return;
      const Bytes data = data_for(d);
      op_ = "write unwritten " + d.name + " " + std::to_string(ts);
      write_at(d, ts, data, [&] { return h.write(ts, data); });
    } else if (r < 60) {
      Bytes data = data_for(d);
      // Appends are kept to at most 512 bytes, so they fit beside the latest record more often.
      if (data.size() > 512) data.resize(1 + pick(512));
      op_ = "append latest " + d.name + " " + std::to_string(*d.latest);
      append_at(d, *d.latest, data, false);
    } else if (r < 65) {
      const std::int64_t ts = *d.latest + 1 + static_cast<std::int64_t>(pick(2));
      const Bytes data = data_for(d);
      op_ = "append new " + d.name + " " + std::to_string(ts);
      append_at(d, ts, data, false);
    } else if (r < 67) {
      // The latest, or up to two below it; the lower two must be refused.
      const std::int64_t ts = *d.latest - static_cast<std::int64_t>(pick(3));
      op_ = "append empty " + d.name + " " + std::to_string(ts);
      append_at(d, ts, Bytes{}, false);
    } else if (r < 78) {
      std::optional<std::int64_t> ts = live_entry(d);
      // Sometimes a timestamp that may be deleted, never written or expired, to exercise the
      // refusals.
      if (!ts || chance(0.15)) ts = *d.latest - static_cast<std::int64_t>(pick(6));
      op_ = "delete " + d.name + " " + std::to_string(*ts);
      delete_at(d, *ts);
    } else if (r < 86) {
      const Bytes data = data_for(d);
      // write_next and push must land on latest + 1, or on 1 in a dataset with nothing written.
      const std::int64_t ts = d.latest.value_or(0) + 1;
      const bool push = chance(0.3);
      op_ = (push ? "push " : "write_next ") + d.name + " " + std::to_string(ts);
      // Opened at most once per handle; closes and reopens drop it together with the handle.
      if (push && !d.queue) {
        auto q = h.open_queue();
        if (!check_ok(q, "open dataset queue")) return;
        d.queue.emplace(std::move(*q));
      }
      auto got = push ? d.queue->push(data) : h.write_next(data);
      if (!check_ok(got, op_)) return;
      if (*got != ts) {
        fail("write_next wrote at " + std::to_string(*got));
        return;
      }
      const std::optional<IndexInfo> at = settle_write(d, ts, data);
      if (at && d.journaled) expect_record(index_change(kWrite, d.identifier, *at), op_);
    } else if (r < 93) {
      const Bytes data = data_for(d);
      const std::int64_t ts = clock_timestamp(d);
      op_ = "write_now " + d.name + " " + std::to_string(ts);
      // The clock timestamp may lie below the latest, so write_at decides whether this must be
      // refused.
      write_at(d, ts, data, [&] { return h.write_now(data); });
    } else if (r < 96) {
      Bytes data = data_for(d);
      // May be cut to 0 bytes, which append_at expects to succeed without a record.
      if (data.size() > 512) data.resize(pick(512));
      const std::int64_t ts = clock_timestamp(d);
      op_ = "append_now " + d.name + " " + std::to_string(ts);
      append_at(d, ts, data, true);
    } else if (r < 98) {
      op_ = "flush " + d.name;
      check_ok(h.flush(), op_);
    } else {
      op_ = "idle close " + d.name;
      check_ok(h.close_idle(), op_);
    }
  }

  // Many small journaled records in a row, so that large journal segments
  // fill their blocks and seal them.
  void burst(ModelDataset& d) {
    if (handle(d) == nullptr) return;
    // Between 2000 and 7999 records of 1 to 24 bytes each.
    const int n = 2000 + static_cast<int>(pick(6000));
    op_ = "burst " + d.name;
    for (int i = 0; i < n && ok_; ++i) {
      const std::int64_t ts = d.latest.value_or(0) + 1;
      const Bytes data = pattern(1 + pick(24), static_cast<std::uint32_t>(i));
      auto got = d.handle->write_next(data);
      if (!check_ok(got, op_)) return;
      const std::optional<IndexInfo> at = settle_write(d, ts, data);
      if (at && d.journaled) expect_record(index_change(kWrite, d.identifier, *at), op_);
    }
  }

  void drop(ModelDataset& d) {
    op_ = "drop " + d.name;
    Status st = store_->drop_dataset(d.name, d.type);
    if (!check_ok(st, op_)) return;
    if (d.journaled) {
      expect_record(dataset_change(kDrop, d.identifier, d.name, d.type, d.meta), op_);
    }
    // The old handle is kept so later writes through it can be checked for refusal.
    if (d.handle) stale_.push_back(*d.handle);
    // Remembered so a later create may reuse the name and type under a new identifier.
    dropped_.push_back({d.name, d.type});
  }

  void store_step() {
    const unsigned r = pick(100);
    if (r < 14) {
      // Creates stop at seven datasets.
      if (datasets_.size() >= 7) return;
      const bool journaled = chance(0.75);
      const std::uint64_t window = chance(0.2) ? 10 + pick(30) : 0;
      // Millisecond units are only combined with no retention window.
      const std::uint64_t units = window == 0 && chance(0.2) ? 1000 : 0;
      // Sometimes under a key dropped earlier: a new dataset with a new
      // identifier.
      std::optional<std::pair<std::string, std::string>> key;
      if (!dropped_.empty() && chance(0.5)) {
        key = dropped_[pick(dropped_.size())];
        // A key dropped earlier may be in use again; reuse it only if no current dataset holds it.
        for (const ModelDataset& o : datasets_) {
          if (o.name == key->first && o.type == key->second) key.reset();
          if (!key) break;
        }
      }
      create(journaled, window, units, window == 0 && chance(0.3), key);
    } else if (r < 24) {
      // At least one dataset always remains, so pick_dataset never returns null where the result
      // is dereferenced.
      if (datasets_.size() <= 1) return;
      const std::size_t i = pick(datasets_.size());
      drop(datasets_[i]);
      if (ok_) datasets_.erase(datasets_.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (r < 30) {
      ModelDataset* d = pick_dataset();
      op_ = "create existing " + d->name;
      // A throwaway model, because options_for writes max_data and big_records into its argument.
      ModelDataset scratch;
      auto h = store_->create_dataset(d->name, d->type, options_for(scratch, d->journaled));
      check_refused(h, ErrorKind::AlreadyExists, op_);
    } else if (r < 34) {
      op_ = "drop missing";
      check_refused(store_->drop_dataset("missing", "raw"), ErrorKind::NotFound, op_);
    } else if (r < 44) {
      op_ = "tick";
      check_ok(store_->tick_background_tasks(), op_);
    } else if (r < 50) {
      // Long enough for the idle close to be due and every dataset idle.
      op_ = "idle tick";
      // More than the one-second idle timeout.
      clock_.advance(std::chrono::seconds(61));
      check_ok(store_->tick_background_tasks(), op_);
    } else if (r < 60) {
      // Moves the clock 0 to 3 seconds, which can make running deliveries expire and move
      // write_now forward.
      clock_.advance(std::chrono::seconds(pick(4)));
    } else if (r < 66) {
      ModelDataset* d = pick_dataset();
      if (!d->handle) return;
      op_ = "close " + d->name;
      if (!check_ok(d->handle->close(), op_)) return;
      stale_.push_back(*d->handle);
      d->handle.reset();
      d->queue.reset();
    } else if (r < 70) {
      if (stale_.empty()) return;
      op_ = "write through a closed handle";
      DatasetHandle& h = stale_[pick(stale_.size())];
      // A timestamp far above anything the run writes; the write must still be refused with
      // InvalidData.
      check_refused(h.write(kI64Max - 1, bytes_of("late")), ErrorKind::InvalidData, op_);
    } else if (r < 74) {
      ModelDataset* d = pick_dataset();
      op_ = "inspect " + d->name;
      auto inspect = store_->inspect_dataset(d->name, d->type);
      if (!check_ok(inspect, op_)) return;
      // The store's view by name must agree with the model.
      if (inspect->has_journal != d->journaled || inspect->identifier != d->identifier) {
        fail("inspect: has_journal " + std::to_string(inspect->has_journal));
      }
    } else if (r < 86) {
      for (ModelGroup& g : groups_) {
        if (!g.consumer) continue;
        op_ = "poll " + g.name;
        poll_group(g, 1 + static_cast<int>(pick(40)));
        for (int i = 0; i < 3 && ok_; ++i) {
          if (chance(0.5)) ack_some(g);
        }
      }
    } else if (r < 88) {
      if (group("late") == nullptr) {
        op_ = "open late group";
        // Opened at most once per run, late, with a watermark at the journal's end then,
        // half-hearted acks and different timing settings.
        open_group("late", ConsumerGroupConfig{3, 2}, 0.5);
      }
    } else if (r < 93) {
      op_ = "reader";
      reader_step();
    } else if (r < 96) {
      op_ = "check journal";
      check_journal(true);
    } else {
      reopen();
    }
  }

  void one_step() {
    const unsigned r = pick(1000);
    // 69% dataset operations, 1% bursts when journal segments are 1 MiB, and the rest store-level
    // steps.
    if (r < 690) {
      dataset_step(*pick_dataset());
    } else if (r < 700 && journal_size_ >= (1u << 20)) {
      burst(*pick_dataset());
    } else {
      store_step();
    }
  }

  void after_step() {
    op_ = "after step";
    auto latest = store_->journal_latest_sequence();
    if (!check_ok(latest, "latest sequence")) return;
    const std::optional<std::int64_t> want =
        journal_.empty() ? std::nullopt : std::optional<std::int64_t>(size());
    // An empty journal must report no latest sequence, not zero.
    if (*latest != want) {
      fail("latest sequence " + std::to_string(latest->value_or(0)) + ", expected " +
           std::to_string(want.value_or(0)) +
           (journal_.empty() ? "" : " (last expected: " + what_.back() + ")"));
      return;
    }
    for (const ModelGroup& g : groups_) {
      // Each journaled record must wake each open consumer exactly once.
      if (g.consumer && *g.wakes != g.wakes_expected) {
        fail("group " + g.name + " woke " + std::to_string(*g.wakes) + " times, expected " +
             std::to_string(g.wakes_expected));
        return;
      }
    }
    if (pick(6) == 0) check_journal(false);
    if (pick(25) == 0) check_datasets();
    // A reader lasts 41 steps after it opens; the next reader_step opens a fresh one.
    if (reader_ && ++reader_age_ > 40) reader_.reset();
  }

  // ---- Journal checks ----

  bool same_records(const std::vector<JournalEntry>& got, std::int64_t from, std::int64_t to,
                    const std::vector<Bytes>& model, const std::string& what) {
    // The expected range is clamped to sequences 1 to the model's size. Example: [-3, 2] over five
    // records means sequences 1 and 2, count 2; a reversed range means count 0.
    const std::int64_t lo = std::max<std::int64_t>(from, 1);
    const std::int64_t hi = std::min<std::int64_t>(to, static_cast<std::int64_t>(model.size()));
    const std::size_t count = hi >= lo ? static_cast<std::size_t>(hi - lo + 1) : 0;
    for (std::size_t i = 0; i < std::min(count, got.size()); ++i) {
      const std::int64_t s = lo + static_cast<std::int64_t>(i);
      if (got[i].sequence != s) {
        fail(what + ": entry " + std::to_string(i) + " has sequence " +
             std::to_string(got[i].sequence) + ", expected " + std::to_string(s));
        return false;
      }
      if (got[i].data != model[s - 1]) {
        fail(what + ": sequence " + std::to_string(s) + " holds " + describe(got[i].data) +
             ", expected " + describe(model[s - 1]) + " from " + what_[s - 1]);
        return false;
      }
    }
    if (got.size() != count) {
      fail(what + ": " + std::to_string(got.size()) + " records for [" + std::to_string(from) +
           ", " + std::to_string(to) + "], expected " + std::to_string(count));
      return false;
    }
    return true;
  }

  bool check_range(Store& store, std::int64_t from, std::int64_t to,
                   const std::vector<Bytes>& model, const std::string& what) {
    auto got = store.journal_query(from, to);
    if (!check_ok(got, what + " query")) return false;
    return same_records(*got, from, to, model, what);
  }

  bool check_read(Store& store, std::int64_t s, const std::vector<Bytes>& model,
                  const std::string& what) {
    auto got = store.journal_read(s);
    if (!check_ok(got, what + " read")) return false;
    // Only sequences from 1 to the model's size exist; 0, negative numbers and anything past the
    // end must read as empty.
    const bool exists = s >= 1 && s <= static_cast<std::int64_t>(model.size());
    if (got->has_value() != exists) {
      fail(what + ": read(" + std::to_string(s) + ") " + (exists ? "found nothing" : "found one"));
      return false;
    }
    if (exists && ((*got)->sequence != s || (*got)->data != model[s - 1])) {
      fail(what + ": read(" + std::to_string(s) + ") gave " + describe((*got)->data) +
           ", expected " + describe(model[s - 1]));
      return false;
    }
    return true;
  }

  // What is new since the last check, a random range and a few reads; with
  // `whole`, everything.
  void check_journal(bool whole) {
    const std::int64_t n = size();
    if (whole) {
      // A whole check also resets the point from which incremental checks continue.
      check_range(*store_, kI64Min, kI64Max, journal_, "whole journal");
      checked_ = n;
    } else if (checked_ < n) {
      // The upper end reaches up to two past the journal's end, and those extra sequences must not
      // appear.
      if (!check_range(*store_, checked_ + 1, n + static_cast<std::int64_t>(pick(3)), journal_,
                       "new records")) {
        return;
      }
      checked_ = n;
    }
    // from lies in [-3, n+2] and to runs from from - 4 up to from + 59, so empty, reversed and
    // out-of-range queries are covered.
    const std::int64_t from = static_cast<std::int64_t>(pick(n + 6)) - 3;
    const std::int64_t to = from + static_cast<std::int64_t>(pick(64)) - 4;
    if (!check_range(*store_, from, to, journal_, "range")) return;
    // 0 and n + 1 must be empty; n and the random picks must match the model.
    for (const std::int64_t s : {std::int64_t{0}, n, n + 1, static_cast<std::int64_t>(pick(n + 1)),
                                 static_cast<std::int64_t>(1 + pick(n + 1))}) {
      if (!check_read(*store_, s, journal_, "journal")) return;
    }
  }

  // A read-only store beside the writer sees the journal as it was when it
  // opened, however the writer goes on (sealing, rolling over, reopening).
  void reader_step() {
    if (!reader_) {
      StoreConfigBuilder c = config_;
      c.read_only(true);
      auto s = Store::open(dir_.path(), c.build());
      if (!check_ok(s, "open reader")) return;
      reader_ = std::move(*s);
      // A snapshot of the model taken when the reader opens. Later writer records must stay
      // invisible to this reader.
      reader_model_.assign(journal_.begin(), journal_.end());
      reader_age_ = 0;
    }
    ++stats_.reader_checks;
    const auto n = static_cast<std::int64_t>(reader_model_.size());
    auto latest = reader_->journal_latest_sequence();
    if (!check_ok(latest, "reader latest")) return;
    if (latest->value_or(0) != n) {
      fail("reader's latest sequence " + std::to_string(latest->value_or(0)) + ", expected " +
           std::to_string(n));
      return;
    }
    const std::int64_t from = static_cast<std::int64_t>(pick(n + 2));
    // 20% of ranges are open-ended, so anything past the snapshot would show up.
    const std::int64_t to = chance(0.2) ? kI64Max : from + static_cast<std::int64_t>(pick(200));
    if (!check_range(*reader_, from, to, reader_model_, "reader range")) return;
    // The first sequence after the snapshot must not be visible to the reader.
    check_read(*reader_, n + 1, reader_model_, "reader");
  }

  void check_datasets() {
    for (ModelDataset& d : datasets_) {
      if (!d.handle || !d.latest) continue;
      op_ = "check " + d.name;
      // Records below the retention threshold are not expected back.
      const std::int64_t from = d.threshold().value_or(kI64Min);
      auto all = d.handle->query_all(from, kI64Max);
      if (!check_ok(all, "query_all")) return;
      std::vector<std::int64_t> want;
      // Every live timestamp at or above the cut, in order; deleted entries must be absent.
      for (const auto& [ts, e] : d.entries) {
        if (!e.deleted && ts >= from) want.push_back(ts);
      }
      if (timestamps(*all) != want) {
        fail(d.name + " holds " + std::to_string(all->size()) + " records, expected " +
             std::to_string(want.size()));
        return;
      }
      for (const Record& rec : *all) {
        if (rec.data != d.entries.at(rec.timestamp).data) {
          fail(d.name + " record at " + std::to_string(rec.timestamp) + " differs");
          return;
        }
      }
    }
  }

  // ---- Reopen ----

  void close_datasets(bool flush) {
    for (ModelDataset& d : datasets_) {
      if (!d.handle) continue;
      if (flush) check_ok(d.handle->flush(), "flush " + d.name);
      check_ok(d.handle->close(), "close " + d.name);
      d.handle.reset();
      d.queue.reset();
    }
    // Handles to dropped or closed datasets are discarded at every reopen.
    stale_.clear();
  }

  void reopen() {
    op_ = "reopen";
    ++stats_.reopens;
    // 30% of the time the store goes while consumers are still open, and they must report
    // QueueClosed.
    if (chance(0.3)) {
      // Consumers that outlive their store find its queue closed.
      store_.reset();
      for (ModelGroup& g : groups_) {
        if (!g.consumer) continue;
        check_refused(g.consumer->poll(milliseconds(0)), ErrorKind::QueueClosed, "late poll");
        check_refused(g.consumer->ack(size()), ErrorKind::QueueClosed, "late ack");
      }
    }
    for (ModelGroup& g : groups_) g.consumer.reset();
    queue_.reset();
    // Always taken after the early drop above; otherwise 30% of the time.
    if (!store_ || chance(0.3)) {
      // The store goes first; the datasets it handed out still record their
      // changes until they are closed.
      store_.reset();
      ModelDataset* d = pick_dataset();
      if (d != nullptr && d->handle && d->latest) {
        const std::int64_t ts = *d->latest + 1;
        const Bytes data = data_for(*d);
        op_ = "write after the store is gone " + d->name;
        // A write through a handle that outlived the store is still expected as a journal record,
        // which the reopened journal must then hold.
        write_at(*d, ts, data, [&] { return d->handle->write(ts, data); });
        op_ = "reopen";
      }
      close_datasets(chance(0.5));
    } else {
      close_datasets(chance(0.7));
      store_.reset();
    }
    if (!ok_) return;
    // New sizes and codec apply only to segments made after the reopen; old segments must still
    // read correctly.
    if (chance(0.4)) {
      // Codec and segment sizes apply to segments created from now on.
      static constexpr std::uint64_t kJournalSizes[] = {512, 8192, 1 << 20};
      journal_size_ = kJournalSizes[pick(std::size(kJournalSizes))];
      config_.data_segment_size(journal_size_)
          .initial_data_segment_size(std::min<std::uint64_t>(journal_size_, 256))
          .compress_type(static_cast<std::uint8_t>(pick(2)));
    }
    open_writer();
    if (!ok_) return;
    for (ModelGroup& g : groups_) {
      // Every group reopens with its model state reloaded, so pending work is redelivered.
      if (g.exists) open_group(g.name, g.config, g.ack_rate);
    }
    if (!ok_) return;
    check_journal(true);
    if (!ok_) return;
    // Reads at -1, 0 and past the end must be empty; the last record must be there.
    for (const std::int64_t s : {std::int64_t{-1}, std::int64_t{0}, size(), size() + 1}) {
      if (!check_read(*store_, s, journal_, "reopened journal")) return;
    }
  }

  void close_all() {
    // Closed in dependency order: reader, consumers, queue, datasets, store. Close errors are
    // ignored here, since the run's verdict is already decided.
    reader_.reset();
    for (ModelGroup& g : groups_) g.consumer.reset();
    queue_.reset();
    for (ModelDataset& d : datasets_) {
      if (d.handle) (void)d.handle->close();
      d.handle.reset();
      d.queue.reset();
    }
    stale_.clear();
    store_.reset();
  }

  // How many segments the journal has and how many of their blocks are
  // sealed, so that the totals show the run reached both.
  void count_segments() {
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(dir_.path() / ".journal" / "logs" / "data")) {
      ++stats_.segments;
      const Bytes b = value_or_throw(read_file(e.path()), "segment");
      // Block headers are read from byte 108 on. Each header is 16 bytes, and its first four
      // little-endian bytes give the payload length that follows.
      std::size_t pos = 108;
      while (pos + 16 <= b.size()) {
        const std::uint32_t payload = static_cast<std::uint32_t>(b[pos]) |
                                      static_cast<std::uint32_t>(b[pos + 1]) << 8 |
                                      static_cast<std::uint32_t>(b[pos + 2]) << 16 |
                                      static_cast<std::uint32_t>(b[pos + 3]) << 24;
        const std::uint8_t flags = b[pos + 4];
        // A header with bytes 6 and 7 both zero ends the walk for this segment.
        if ((b[pos + 6] | b[pos + 7]) == 0) break;
        // Blocks with both low flag bits set are counted as sealed.
        if ((flags & 3) == 3) ++stats_.sealed_blocks;
        pos += 16 + payload;
      }
    }
  }

  const int steps_;
  TempDir dir_;
  ManualClock clock_;
  std::optional<ScopedClock> scoped_;
  StoreConfigBuilder config_;
  std::uint64_t journal_size_ = 0;
  // The writer store; empty between a reset and the next open_writer during reopen.
  std::unique_ptr<Store> store_;
  std::optional<JournalQueue> queue_;
  std::vector<ModelGroup> groups_;
  std::vector<ModelDataset> datasets_;
  // Handles whose dataset was closed or dropped, kept to check that writes through them are
  // refused.
  std::vector<DatasetHandle> stale_;
  // Name and type keys of dropped datasets, available for reuse by later creates.
  std::vector<std::pair<std::string, std::string>> dropped_;
  std::unique_ptr<Store> reader_;
  // The journal as it was when the current reader opened.
  std::vector<Bytes> reader_model_;
  int reader_age_ = 0;
  std::vector<Bytes> journal_;  // the record of sequence s at s - 1
  // A label for each expected record, giving its operation and step, used in failure messages.
  std::vector<std::string> what_;
  // The sequence up to which check_journal has verified new records.
  std::int64_t checked_ = 0;
  // The highest identifier the model believes the store has handed out.
  std::uint64_t max_identifier_ = 0;
  int next_name_ = 0;
  Stats stats_;
};

TEST(JournalModelTest, TheJournalHoldsExactlyTheChangesTheModelExpects) {
  // Totals are global, so they are cleared before the seeds run.
  g_totals = {};
  run_model_seeds<ModelRun>("KELVARAN_JOURNAL_MODEL", 4, 700);
  // The run is only worth something if it reached what it is for.
  EXPECT_GT(g_totals.records, 0u);
  EXPECT_GT(g_totals.in_place, 0u);
  EXPECT_GT(g_totals.appends_in_place, 0u);
  EXPECT_GT(g_totals.deliveries, 0u);
  EXPECT_GT(g_totals.reopens, 0u);
  fmt::print(
      "journal model: {} records, {} in place, {} appends in place ({} refused), {} refusals, "
      "{} deliveries ({} again), {} reopens, {} reader checks, {} segments, {} sealed blocks\n",
      g_totals.records, g_totals.in_place, g_totals.appends_in_place, g_totals.appends_refused,
      g_totals.refusals, g_totals.deliveries, g_totals.redeliveries, g_totals.reopens,
      g_totals.reader_checks, g_totals.segments, g_totals.sealed_blocks);
}

}  // namespace
}  // namespace kelvaran::testing
