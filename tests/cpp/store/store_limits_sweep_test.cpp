// A store driven through a fixed sequence of operations while the machine
// refuses at a chosen moment: from operation k on, for a few operations, no
// descriptor is free (every open fails) or files cannot grow past a size
// (every write, truncate and allocation beyond it fails, as on a full disk).
// The limits are process-wide, so each run is a child process that reports
// over a pipe. Refusals must be plain errors that leave no half change;
// once the limit is lifted the same handles work again, a flush covers
// everything, and the store the child leaves behind opens with every
// record, total and journal sequence in place.
//
// KELVARAN_LIMITS_SWEEP_STRIDE sets the step between the operations k the
// limit starts at (1 sweeps every one), KELVARAN_LIMITS_SWEEP_SPAN how many
// operations run under it (default 40 and 4: a few runs; stride 1 for a wide
// sweep).
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataset_queue/dataset_queue.h"
#include "support/child_process.h"
#include "support/os_limits.h"
#include "support/store_fixture.h"

namespace kelvaran {
namespace {

using testing::env_or;
using testing::fork_writer;
using testing::noise;
using testing::small_store_config;
using testing::TempDir;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr int kDatasets = 3;  // 0 carries the queue; 2 has a continuous index
constexpr int kRandomOps = 90;

std::string name_of(int ds) { return "ds" + std::to_string(ds); }

std::uint64_t hash_of(ByteSpan b) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

enum class OpKind : std::uint8_t {
  Create,
  OpenQueue,
  OpenJournalQueue,
  Write,
  Correct,
  Rewrite,
  Delete,
  Append,
  Read,
  Flush,
  CloseIdle,
  Push,
  Poll,
  Ack,
  JournalPoll,
  JournalAck,
  JournalFlush,
  Inspect,
};

constexpr std::array<const char*, 18> kOpNames = {
    "create",      "open_queue",    "open_journal_queue",
    "write",       "correct",       "rewrite",
    "delete",      "append",        "read",
    "flush",       "close_idle",    "push",
    "poll",        "ack",           "journal_poll",
    "journal_ack", "journal_flush", "inspect"};

struct Op {
  OpKind kind = OpKind::Flush;
  int ds = 0;
  std::uint32_t pick = 0;  // chooses a timestamp among those the model has
  std::uint32_t size = 0;  // chooses the data size
};

// How often each operation comes, in percent; the queue's dataset sees only
// pushes, deletes and upkeep besides the consumer's polls and acks.
struct Share {
  OpKind kind;
  unsigned weight;
  bool queue_side;
};
constexpr std::array<Share, 18> kMix = {{
    {OpKind::Write, 20, false},
    {OpKind::Correct, 5, false},
    {OpKind::Rewrite, 6, false},
    {OpKind::Delete, 4, false},
    {OpKind::Append, 7, false},
    {OpKind::Read, 4, false},
    {OpKind::Flush, 6, false},
    {OpKind::CloseIdle, 8, false},
    {OpKind::Inspect, 1, false},
    {OpKind::JournalFlush, 2, false},
    {OpKind::Push, 12, true},
    {OpKind::Poll, 8, true},
    {OpKind::Ack, 5, true},
    {OpKind::Flush, 2, true},
    {OpKind::CloseIdle, 2, true},
    {OpKind::Delete, 2, true},
    {OpKind::JournalPoll, 3, false},
    {OpKind::JournalAck, 3, false},
}};

// The same sequence for every run, so that the limit lands on the same
// operation kinds whatever k is; what each operation touches is chosen from
// `pick` against the state the run has reached.
std::vector<Op> sequence() {
  std::mt19937 rng(20250301);
  std::vector<Op> ops = {{OpKind::Create, 0},
                         {OpKind::Create, 1},
                         {OpKind::OpenQueue, 0},
                         {OpKind::OpenJournalQueue, 0}};
  for (int i = 0; i < kRandomOps; ++i) {
    if (i == kRandomOps / 3) ops.push_back({OpKind::Create, 2});
    Op op;
    op.ds = 1 + static_cast<int>(rng() % (i > kRandomOps / 3 ? 2 : 1));
    op.pick = rng();
    op.size = rng();
    unsigned r = rng() % 100;
    for (const auto& [kind, weight, queue_side] : kMix) {
      if (r < weight) {
        op.kind = kind;
        if (queue_side) op.ds = 0;
        break;
      }
      r -= weight;
    }
    ops.push_back(op);
  }
  ops.push_back({OpKind::Flush, 0});
  ops.push_back({OpKind::Flush, 1});
  ops.push_back({OpKind::Flush, 2});
  return ops;
}

// Sizes from a few bytes to sealed blocks of their own, compressible or not,
// so that blocks seal and segments that start at 64 KiB grow and roll over.
Bytes data_for(std::size_t index, std::uint32_t size) {
  const auto seed = static_cast<std::uint32_t>(index * 2654435761u + 7);
  const unsigned r = size % 100;
  if (r < 5) return noise(size / 100 % 8, seed);
  if (r < 70) return noise(16 + size / 100 % 3000, seed);
  if (r < 88) return noise(3000 + size / 100 % 60000, seed);
  if (r < 94) return testing::sealed_record(static_cast<std::uint8_t>(seed));
  return noise((200u << 10) + size / 100 % (100u << 10), seed);
}

enum class LimitKind : std::uint8_t { Descriptors, FileSize };

struct Limit {
  LimitKind kind = LimitKind::Descriptors;
  std::uint64_t bytes = 0;
  std::string label() const {
    return kind == LimitKind::Descriptors ? "no free descriptor"
                                          : "file size limit " + std::to_string(bytes);
  }
};

// What one dataset holds: every timestamp with an index entry (absent when
// deleted), and, for timestamps whose change was refused, the values a read
// may find until it settles which one the dataset kept.
struct Model {
  std::map<std::int64_t, std::optional<Bytes>> entries;
  std::map<std::int64_t, std::vector<std::optional<Bytes>>> unsettled;
  std::optional<std::int64_t> latest;
  std::optional<std::int64_t> latest_before;  // latest when something became unsettled
};

class Child {
 public:
  Child(int fd, Limit limit, std::size_t start, std::size_t span)
      : fd_(fd), limit_(limit), start_(start), span_(span) {}

  [[noreturn]] void run(const Path& dir) {
    auto store = Store::open(dir, small_store_config().build());
    if (!store) fatal("store open: " + store.error().to_string());
    store_ = std::move(*store);
    const std::vector<Op> ops = sequence();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (i == start_) impose();
      if (i == start_ + span_) lift();
      index_ = i;
      const Op& op = ops[i];
      const Status s = perform(op);
      std::string line = std::to_string(i) + " " + kOpNames[static_cast<int>(op.kind)] + " ds" +
                         std::to_string(op.ds) + (limited() ? " (limited)" : "") + ": ";
      if (s) {
        report(line + "ok");
      } else {
        report(line + "error " + std::to_string(static_cast<int>(s.error().kind())) + " " +
               s.error().to_string());
        check_refusal(s.error());
        if (!limited()) fault("refused with no limit in force: " + s.error().to_string());
      }
      if (!limited()) settle_all();
    }
    lift();
    finish();
    // No close: what the flushes above did not make durable is lost, and
    // the parent finds out.
    report("END");
    ::_exit(0);
  }

 private:
  bool limited() const { return descriptors_.has_value() || file_size_.has_value(); }

  void impose() {
    if (limit_.kind == LimitKind::Descriptors)
      descriptors_.emplace();
    else
      file_size_.emplace(limit_.bytes);
  }
  void lift() {
    descriptors_.reset();
    file_size_.reset();
  }

  void report(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(9);
      done += static_cast<std::size_t>(n);
    }
  }
  void fault(const std::string& what) {
    report("FAULT at " + std::to_string(index_) + ": " + what);
  }
  [[noreturn]] void fatal(const std::string& what) {
    fault(what);
    ::_exit(3);
  }

  // A refusal names what failed in words of its own and is not a fault of
  // the engine's own making.
  void check_refusal(const Error& e) {
    const std::string text = e.to_string();
    if (text.empty()) fault("error without text");
    if (text.find("poisoned") != std::string::npos) fault("internal fault reported: " + text);
    switch (e.kind()) {
      case ErrorKind::Io:
      case ErrorKind::Mmap: break;
      case ErrorKind::NotFound:
        // A read whose data segment cannot be opened names the offset it
        // could not reach rather than the cause.
        if (e.message().starts_with("no segment contains offset")) break;
        [[fallthrough]];
      default: fault("refusal of kind " + std::to_string(static_cast<int>(e.kind())) + ": " + text);
    }
  }

  Status ensure_dataset(int ds) {
    if (handles_[ds]) return {};
    auto options = DatasetOptionsBuilder().enable_journal(true).index_continuous(ds == 2 ? 1 : 0);
    auto h = store_->create_dataset(name_of(ds), "raw", options);
    if (!h && h.error().kind() == ErrorKind::AlreadyExists)
      h = store_->open_dataset(name_of(ds), "raw");
    if (!h) return fail(h.error());
    handles_[ds] = std::move(*h);
    return {};
  }

  Status ensure_queue() {
    KV_TRY(ensure_dataset(0));
    if (!queue_) {
      auto q = handles_[0]->open_queue();
      if (!q && q.error().kind() == ErrorKind::QueueAlreadyOpen) {
        fault("queue attached by a refused open: " + q.error().to_string());
      }
      if (!q) return fail(q.error());
      queue_ = std::move(*q);
    }
    if (!consumer_) {
      auto c = queue_->open_consumer("g", {});
      if (!c) return fail(c.error());
      consumer_ = std::move(*c);
      group_start_ = models_[0].latest.value_or(0);
    }
    return {};
  }

  Status ensure_journal_queue() {
    if (!journal_queue_) {
      auto q = store_->open_journal_queue();
      if (!q) return fail(q.error());
      journal_queue_ = std::move(*q);
    }
    if (!journal_consumer_) {
      auto c = journal_queue_->open_consumer("j", {});
      if (!c) return fail(c.error());
      journal_consumer_ = std::move(*c);
      // The group starts after the journal's last record.
      auto latest = store_->journal_latest_sequence();
      if (!latest) return fail(latest.error());
      journal_start_ = latest->value_or(0);
    }
    return {};
  }

  // A timestamp with an entry, chosen by `pick`; `live` asks for one whose
  // record is not deleted.
  std::optional<std::int64_t> choose(const Model& m, std::uint32_t pick, bool live) const {
    std::vector<std::int64_t> ts;
    for (const auto& [t, v] : m.entries)
      if (!live || v) ts.push_back(t);
    if (ts.empty()) return std::nullopt;
    return ts[pick % ts.size()];
  }

  // Marks `ts` as holding its old value or `after` until a read settles it.
  void unsettle(int ds, std::int64_t ts, std::optional<Bytes> after) {
    Model& m = models_[ds];
    if (m.unsettled.empty()) m.latest_before = m.latest;
    auto& candidates = m.unsettled[ts];
    if (candidates.empty()) {
      auto it = m.entries.find(ts);
      candidates.push_back(it == m.entries.end() ? std::nullopt : it->second);
    }
    candidates.push_back(std::move(after));
  }

  void apply(int ds, std::int64_t ts, std::optional<Bytes> after) {
    Model& m = models_[ds];
    m.entries[ts] = std::move(after);
    if (!m.latest || ts > *m.latest) m.latest = ts;
  }

  // The outcome of a change: done when it succeeded. A refused one leaves the
  // old value, or the new one where the refusal came after the change itself
  // (its journal record, the count of the record it replaced); never a third.
  void change(int ds, std::int64_t ts, const Status& s, std::optional<Bytes> after) {
    if (s && !models_[ds].unsettled.contains(ts))
      apply(ds, ts, std::move(after));
    else
      unsettle(ds, ts, std::move(after));
  }

  // Reads every unsettled timestamp back: it must hold one of its
  // candidates, and from now on it holds that one.
  void settle_all() {
    for (int ds = 0; ds < kDatasets; ++ds) {
      Model& m = models_[ds];
      if (m.unsettled.empty() || !handles_[ds]) continue;
      for (auto& [ts, candidates] : m.unsettled) {
        auto r = handles_[ds]->read(ts);
        if (!r) {
          fault(fmt::format("{} read {} after the limit: {}", name_of(ds), ts,
                            r.error().to_string()));
          continue;
        }
        std::optional<Bytes> got;
        if (*r) got = (*r)->data;
        bool known = false;
        for (const auto& c : candidates) known = known || c == got;
        if (!known) {
          fault(fmt::format("{} at {} holds {} ({} bytes), neither before nor after", name_of(ds),
                            ts, got ? "a record" : "nothing", got ? got->size() : 0));
        }
        // Nothing read back may be a deleted entry or no entry at all; a
        // rewrite picks only timestamps with an entry it knows of.
        if (got || m.entries.contains(ts)) m.entries[ts] = got;
      }
      m.unsettled.clear();
      const auto latest = handles_[ds]->latest_timestamp();
      if (latest != m.latest) {
        bool ok = latest == m.latest_before;
        if (!ok && latest) ok = *latest > m.latest_before.value_or(kMin);
        if (!ok) fault(fmt::format("{} latest moved backward", name_of(ds)));
        if (latest && !m.entries.contains(*latest)) m.entries[*latest] = std::nullopt;
        m.latest = latest;
      }
    }
  }

  Status perform(const Op& op) {
    switch (op.kind) {
      case OpKind::Create: return ensure_dataset(op.ds);
      case OpKind::OpenQueue: return ensure_queue();
      case OpKind::OpenJournalQueue: return ensure_journal_queue();
      default: break;
    }
    if (op.kind == OpKind::JournalPoll || op.kind == OpKind::JournalAck ||
        op.kind == OpKind::JournalFlush)
      return journal_op(op);
    if (op.kind == OpKind::Push || op.kind == OpKind::Poll || op.kind == OpKind::Ack) {
      KV_TRY(ensure_queue());
      return queue_op(op);
    }
    KV_TRY(ensure_dataset(op.ds));
    DatasetHandle& h = *handles_[op.ds];
    Model& m = models_[op.ds];
    const Bytes data = data_for(index_, op.size);
    switch (op.kind) {
      case OpKind::Correct:
        if (m.latest && m.unsettled.empty()) {
          const Status s = h.write(*m.latest, data);
          change(op.ds, *m.latest, s, data);
          return s;
        }
        [[fallthrough]];
      case OpKind::Write: {
        if (!m.unsettled.empty()) return h.flush();  // the next timestamp is not known
        const std::int64_t ts = m.latest.value_or(0) + 1;
        const Status s = h.write(ts, data);
        change(op.ds, ts, s, data);
        return s;
      }
      case OpKind::Rewrite: {
        const auto ts = choose(m, op.pick, false);
        if (!ts || m.unsettled.contains(*ts)) return h.flush();
        const Status s = h.write(*ts, data);
        change(op.ds, *ts, s, data);
        return s;
      }
      case OpKind::Delete: {
        const auto ts = choose(m, op.pick, true);
        if (!ts || m.unsettled.contains(*ts)) return h.flush();
        const Status s = h.delete_record(*ts);
        change(op.ds, *ts, s, std::nullopt);
        return s;
      }
      case OpKind::Append: {
        if (!m.latest || m.unsettled.contains(*m.latest) || !m.entries[*m.latest]) return h.flush();
        const std::int64_t ts = *m.latest;
        Bytes small(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 1500));
        Bytes after = *m.entries[ts];
        after.insert(after.end(), small.begin(), small.end());
        const Status s = h.append(ts, small);
        change(op.ds, ts, s, after);
        return s;
      }
      case OpKind::Read: {
        const auto ts = choose(m, op.pick, false);
        if (!ts) return {};
        auto r = h.read(*ts);
        if (!r) return fail(r.error());
        std::optional<Bytes> got;
        if (*r) got = (*r)->data;
        if (!m.unsettled.contains(*ts) && got != m.entries[*ts])
          fault(fmt::format("{} read {} found another value", name_of(op.ds), *ts));
        return {};
      }
      case OpKind::Flush: return h.flush();
      case OpKind::CloseIdle: return h.close_idle();
      case OpKind::Inspect: {
        auto r = h.inspect();
        if (!r) return fail(r.error());
        return {};
      }
      default: return {};
    }
  }

  Status queue_op(const Op& op) {
    Model& m = models_[0];
    switch (op.kind) {
      case OpKind::Push: {
        if (!m.unsettled.empty()) return handles_[0]->flush();  // the next timestamp is not known
        const Bytes data = data_for(index_, op.size);
        const std::int64_t next = m.latest.value_or(0) + 1;
        auto ts = queue_->push(data);
        if (ts && *ts != next) fault(fmt::format("push went to {}, not {}", *ts, next));
        change(0, next, ts ? Status{} : fail(ts.error()), data);
        return ts ? Status{} : fail(ts.error());
      }
      case OpKind::Poll: {
        auto r = consumer_->try_poll();
        if (!r) return fail(r.error());
        if (!*r) return {};
        const Record& rec = **r;
        if (rec.timestamp <= last_delivered_)
          fault(fmt::format("delivered {} after {}", rec.timestamp, last_delivered_));
        last_delivered_ = rec.timestamp;
        auto it = m.entries.find(rec.timestamp);
        if (!m.unsettled.contains(rec.timestamp) &&
            (it == m.entries.end() || it->second != rec.data))
          fault(fmt::format("delivered {} with another value", rec.timestamp));
        delivered_.push_back(rec.timestamp);
        delivered_ever_.push_back(rec.timestamp);
        return {};
      }
      case OpKind::Ack: {
        if (delivered_.empty()) return {};
        const Status s = consumer_->ack(delivered_.front());
        if (s) delivered_.pop_front();
        return s;
      }
      default: return {};
    }
  }

  Status journal_op(const Op& op) {
    if (op.kind == OpKind::JournalFlush) return store_->journal()->flush();
    KV_TRY(ensure_journal_queue());
    if (op.kind == OpKind::JournalPoll) {
      auto r = journal_consumer_->try_poll();
      if (!r) return fail(r.error());
      if (!*r) return {};
      if ((*r)->sequence <= last_sequence_)
        fault(fmt::format("journal delivered {} after {}", (*r)->sequence, last_sequence_));
      last_sequence_ = (*r)->sequence;
      journal_delivered_.push_back((*r)->sequence);
      journal_delivered_ever_.push_back((*r)->sequence);
      return {};
    }
    if (journal_delivered_.empty()) return {};
    const Status s = journal_consumer_->ack(journal_delivered_.front());
    if (s) journal_delivered_.pop_front();
    return s;
  }

  // Polls both groups dry: each must by now have been handed every record
  // after its start that still exists, refusals or not.
  void drain_queues() {
    const Op poll{OpKind::Poll, 0};
    const Op journal_poll{OpKind::JournalPoll, 0};
    for (int i = 0; i < 1000; ++i) {
      const std::size_t before = delivered_ever_.size();
      if (auto s = queue_op(poll); !s) fault("final poll: " + s.error().to_string());
      if (delivered_ever_.size() == before) break;
    }
    for (int i = 0; i < 1000; ++i) {
      const std::size_t before = journal_delivered_ever_.size();
      if (auto s = journal_op(journal_poll); !s)
        fault("final journal poll: " + s.error().to_string());
      if (journal_delivered_ever_.size() == before) break;
    }
    const std::set<std::int64_t> got(delivered_ever_.begin(), delivered_ever_.end());
    for (const auto& [ts, v] : models_[0].entries) {
      if (v && ts > group_start_ && !got.contains(ts))
        fault(fmt::format("the group was never handed {}", ts));
    }
    const std::set<std::int64_t> seqs(journal_delivered_ever_.begin(),
                                      journal_delivered_ever_.end());
    auto latest = store_->journal_latest_sequence();
    for (std::int64_t q = journal_start_ + 1; latest && q <= latest->value_or(0); ++q) {
      if (!seqs.contains(q)) fault(fmt::format("the journal group was never handed {}", q));
    }
  }

  // With the limit gone: every dataset opens, every flush succeeds, every
  // record reads back as the model has it; then the state the parent must
  // find is sent.
  void finish() {
    index_ = sequence().size();
    if (auto s = ensure_queue(); !s) fault("queue after the limit: " + s.error().to_string());
    if (auto s = ensure_journal_queue(); !s)
      fault("journal queue after the limit: " + s.error().to_string());
    for (int ds = 0; ds < kDatasets; ++ds) {
      if (auto s = ensure_dataset(ds); !s)
        fatal("dataset after the limit: " + s.error().to_string());
    }
    settle_all();
    for (int ds = 0; ds < kDatasets; ++ds) {
      if (auto s = handles_[ds]->flush(); !s) fault("final flush: " + s.error().to_string());
    }
    if (auto s = store_->journal()->flush(); !s)
      fault("final journal flush: " + s.error().to_string());
    if (journal_queue_) {
      if (auto s = journal_queue_->flush(); !s)
        fault("final journal queue flush: " + s.error().to_string());
    }
    for (int ds = 0; ds < kDatasets; ++ds) {
      DatasetHandle& h = *handles_[ds];
      auto all = h.query_all(kMin, kMax);
      if (!all) {
        fault("final read: " + all.error().to_string());
        continue;
      }
      std::map<std::int64_t, Bytes> live;
      for (const auto& [ts, v] : models_[ds].entries)
        if (v) live[ts] = *v;
      std::size_t n = 0;
      for (const Record& r : *all) {
        auto it = live.find(r.timestamp);
        if (it == live.end() || it->second != r.data)
          fault(fmt::format("{} holds {} the model does not", name_of(ds), r.timestamp));
        else
          ++n;
      }
      if (n != live.size())
        fault(fmt::format("{} reads {} of {} records", name_of(ds), n, live.size()));
      for (const auto& [ts, v] : live)
        report(fmt::format("REC {} {} {} {}", ds, ts, v.size(), hash_of(v)));
      auto in = h.inspect();
      if (!in) {
        fault("final inspect: " + in.error().to_string());
        continue;
      }
      if (in->total_record_count < in->total_invalid_record_count + live.size())
        fault(fmt::format("{} counts {} records, {} invalid, for {} live", name_of(ds),
                          in->total_record_count, in->total_invalid_record_count, live.size()));
      report(fmt::format("TOTALS {} {} {} {} {}", ds, in->total_record_count,
                         in->total_invalid_record_count, in->total_data_size,
                         in->total_uncompressed_size));
    }
    auto latest = store_->journal_latest_sequence();
    if (!latest)
      fault("journal latest: " + latest.error().to_string());
    else
      report(fmt::format("JOURNAL {}", latest->value_or(0)));
  }

  int fd_;
  Limit limit_;
  std::size_t start_;
  std::size_t span_;
  std::size_t index_ = 0;
  std::optional<testing::ScopedNoFreeDescriptors> descriptors_;
  std::optional<testing::ScopedFileSizeLimit> file_size_;
  std::unique_ptr<Store> store_;
  std::array<std::optional<DatasetHandle>, kDatasets> handles_;
  std::array<Model, kDatasets> models_;
  std::optional<DatasetQueue> queue_;
  std::optional<DatasetQueueConsumer> consumer_;
  std::optional<JournalQueue> journal_queue_;
  std::optional<JournalQueueConsumer> journal_consumer_;
  std::deque<std::int64_t> delivered_;
  std::deque<std::int64_t> journal_delivered_;
  std::vector<std::int64_t> delivered_ever_;
  std::vector<std::int64_t> journal_delivered_ever_;
  std::int64_t group_start_ = 0;
  std::int64_t journal_start_ = 0;
  std::int64_t last_delivered_ = 0;
  std::int64_t last_sequence_ = 0;
};

// Runs the child for one (limit, k) and returns its report; a child that
// hangs is killed and said so.
std::vector<std::string> run_child(const Path& dir, Limit limit, std::size_t start,
                                   std::size_t span, std::string& failure) {
  const auto [pid, from_child] =
      fork_writer([&](int fd) { Child(fd, limit, start, span).run(dir); });
  if (pid < 0) {
    failure = "pipe or fork";
    return {};
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{from_child, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      failure = "the child hung";
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(from_child, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(from_child);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    failure = WIFSIGNALED(status) ? "the child died by signal " + std::to_string(WTERMSIG(status))
                                  : "the child exited with " + std::to_string(WEXITSTATUS(status));
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (failure.empty() && (lines.empty() || lines.back() != "END")) failure = "no end of report";
  return lines;
}

// The store the child left: it opens, every dataset in it opens, holds what
// the child's last flush covered with the totals the child saw, its queues
// deliver, and the journal's sequences have no gap.
void check_reopened(const Path& dir, const std::vector<std::string>& lines) {
  std::array<std::map<std::int64_t, std::pair<std::size_t, std::uint64_t>>, kDatasets> records;
  std::array<std::string, kDatasets> totals;
  std::int64_t journal_latest = 0;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "REC") {
      int ds;
      std::int64_t ts;
      std::size_t len;
      std::uint64_t h;
      in >> ds >> ts >> len >> h;
      records[ds][ts] = {len, h};
    } else if (tag == "TOTALS") {
      int ds;
      in >> ds;
      std::getline(in, totals[ds]);
    } else if (tag == "JOURNAL") {
      in >> journal_latest;
    }
  }
  auto store = testing::open_store(dir);
  auto rows = Store::scan_datasets(dir);
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kDatasets));
  for (int ds = 0; ds < kDatasets; ++ds) {
    SCOPED_TRACE(name_of(ds));
    auto h = store->open_dataset(name_of(ds), "raw");
    ASSERT_TRUE(h) << h.error().to_string();
    auto all = h->query_all(kMin, kMax);
    ASSERT_TRUE(all) << all.error().to_string();
    std::map<std::int64_t, std::pair<std::size_t, std::uint64_t>> found;
    for (const Record& r : *all) found[r.timestamp] = {r.data.size(), hash_of(r.data)};
    EXPECT_EQ(found, records[ds]);
    auto in = h->inspect();
    ASSERT_TRUE(in) << in.error().to_string();
    EXPECT_EQ(fmt::format(" {} {} {} {}", in->total_record_count, in->total_invalid_record_count,
                          in->total_data_size, in->total_uncompressed_size),
              totals[ds]);
    if (ds == 0) {
      auto q = h->open_queue();
      ASSERT_TRUE(q) << q.error().to_string();
      auto c = q->open_consumer("g", {});
      ASSERT_TRUE(c) << c.error().to_string();
      auto r = c->try_poll();
      EXPECT_TRUE(r) << r.error().to_string();
    }
  }
  auto jq = store->open_journal_queue();
  ASSERT_TRUE(jq) << jq.error().to_string();
  auto jc = jq->open_consumer("j", {});
  ASSERT_TRUE(jc) << jc.error().to_string();
  auto jr = jc->try_poll();
  EXPECT_TRUE(jr) << jr.error().to_string();
  auto entries = store->journal_query(kMin, kMax);
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_FALSE(entries->empty());
  for (std::size_t i = 1; i < entries->size(); ++i)
    ASSERT_EQ((*entries)[i].sequence, (*entries)[i - 1].sequence + 1) << "gap after entry " << i;
  EXPECT_GE(entries->back().sequence, journal_latest);
}

void sweep(Limit limit, std::size_t first) {
  const std::size_t ops = sequence().size();
  const std::size_t stride = std::max<std::uint64_t>(1, env_or("KELVARAN_LIMITS_SWEEP_STRIDE", 40));
  const std::size_t span = env_or("KELVARAN_LIMITS_SWEEP_SPAN", 4);
  for (std::size_t k = first % stride; k < ops; k += stride) {
    SCOPED_TRACE(limit.label() + " from operation " + std::to_string(k));
    TempDir dir;
    std::string failure;
    const std::vector<std::string> lines = run_child(dir.path(), limit, k, span, failure);
    std::string log;
    bool faulted = false;
    for (const std::string& line : lines) {
      if (line.starts_with("REC") || line.starts_with("TOTALS")) continue;
      log += line + "\n";
      faulted = faulted || line.starts_with("FAULT");
    }
    ASSERT_TRUE(failure.empty() && !faulted) << failure << "\n" << log;
    check_reopened(dir.path(), lines);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << log;
      return;
    }
  }
}

TEST(StoreLimitsSweepTest, NoFreeDescriptorAtEveryStep) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checker tests whether memory is readable through
  // a pipe. With no descriptor free that pipe fails, and the first check of a
  // type reports a false "invalid vptr" in whatever code runs next; the
  // plain build runs this sweep.
  GTEST_SKIP() << "the sanitizers need a free descriptor of their own";
#endif
  sweep({LimitKind::Descriptors, 0}, 0);
}

TEST(StoreLimitsSweepTest, FullDiskAtEveryStep) {
  // Below a fresh data segment, at it, and inside its growth; each size
  // starts the sweep elsewhere, so that a short sweep still meets them all.
  const std::array<std::uint64_t, 4> sizes = {4096, 64u << 10, 200u << 10, 1u << 20};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sweep({LimitKind::FileSize, sizes[i]}, 10 * i + 3);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace kelvaran
