// A read-only store beside a writer in the same process, the writer stopped
// at each change a reader may meet (util/test_hook.h) while the reader reads
// every way a dataset and the journal can be read. The reader must give
// each record as one write left it, or not yet see a new one, and fail only
// with NotFound for a dataset that was dropped; never torn bytes, never an
// error that is only the writer's progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "block.h"
#include "dataset/cursor.h"
#include "header.h"
#include "journal/record.h"
#include "support/child_process.h"
#include "support/store_fixture.h"
#include "util/test_hook.h"

namespace kelvaran::testing {
namespace {

using test_hook::Point;

// Stops the writer the first time it passes `target`, until released.
class Pause {
 public:
  explicit Pause(Point target) {
    std::lock_guard lock(m_);
    target_ = target;
    armed_ = true;
    current_ = this;
    test_hook::hook.store(&Pause::hook, std::memory_order_relaxed);
  }
  ~Pause() {
    release();
    test_hook::hook.store(nullptr, std::memory_order_relaxed);
    std::lock_guard lock(m_);
    current_ = nullptr;
  }
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

  // Whether the writer reached the point before `done` turned true.
  bool wait_reached(const std::atomic<bool>& done) {
    std::unique_lock lock(m_);
    for (int i = 0; i < 3000 && !reached_; ++i) {
      if (done.load()) return reached_;
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return reached_;
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static void hook(Point p) {
    std::unique_lock lock(m_);
    Pause* self = current_;
    if (self == nullptr || !self->armed_ || self->target_ != p) return;
    self->armed_ = false;
    self->reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return self->released_; });
  }

  static inline std::mutex m_;
  static inline std::condition_variable cv_;
  static inline Pause* current_ = nullptr;
  Point target_{};
  bool armed_ = false;
  bool reached_ = false;
  bool released_ = false;
};

// A record that says which timestamp and version wrote it: compressible,
// or from 40 KB on noise, so that a few fill a small segment.
constexpr std::size_t kNoiseFrom = 40'000;
Bytes record_of(std::int64_t ts, int version, std::size_t len) {
  Bytes b(len);
  std::uint64_t x = static_cast<std::uint64_t>(ts * 31 + version * 7 + 1);
  for (std::size_t i = 0; i < len; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const auto r = static_cast<std::uint8_t>(x >> 56);
    b[i] = static_cast<std::uint8_t>(len >= kNoiseFrom ? r : (i % 61 == 0) ? r : (i % 13));
  }
  const std::string head = std::to_string(ts) + "/" + std::to_string(version) + ":";
  for (std::size_t i = 0; i < head.size() && i < len; ++i) b[i] = head[i];
  return b;
}

// What a reader may return for each timestamp: one of the versions, or
// nothing where `absent` allows it.
struct Allowed {
  std::vector<Bytes> versions;
  bool absent = false;
};
using Model = std::map<std::int64_t, Allowed>;

struct Case {
  const char* name;
  Point point;
  std::uint64_t segment_size = 4u << 20;
  std::uint64_t retention = 0;
  std::size_t len = 1000;  // of the records written before the reader opens
  std::int64_t count = 50;
  // The writer's change; it adds what the reader may see of it to the model.
  std::function<void(Store&, std::optional<DatasetHandle>&, Model&)> change;
  bool drops = false;
  // The journal's segments are the store's data segment size.
  std::uint64_t store_segment_size = 256u << 10;
};

// New records past the last, written one by one up to `n`.
void add_records(std::optional<DatasetHandle>& h, Model& m, std::int64_t from, std::int64_t n,
                 std::size_t len) {
  for (std::int64_t ts = from; ts < from + n; ++ts) {
    m[ts] = Allowed{{record_of(ts, 0, len)}, true};
  }
  for (std::int64_t ts = from; ts < from + n; ++ts) {
    if (!h->write(ts, record_of(ts, 0, len))) return;
  }
}

std::vector<Case> cases() {
  auto one_more = [](Store&, std::optional<DatasetHandle>& h, Model& m) {
    add_records(h, m, 51, 1, 1000);
  };
  // A record too big for the open block seals it first.
  auto seal = [](Store&, std::optional<DatasetHandle>& h, Model& m) {
    add_records(h, m, 51, 1, 300u << 10);
  };
  // The big record seals the open block in a block of its own; the next
  // starts a new open block at the write end.
  auto new_block = [](Store&, std::optional<DatasetHandle>& h, Model& m) {
    add_records(h, m, 51, 1, 300u << 10);
    add_records(h, m, 52, 1, 1000);
  };
  auto correct = [](Store&, std::optional<DatasetHandle>& h, Model& m) {
    m[50].versions.push_back(record_of(50, 1, 1500));
    ASSERT_TRUE(h->write(50, record_of(50, 1, 1500)));
  };
  auto append = [](Store&, std::optional<DatasetHandle>& h, Model& m) {
    Bytes whole = record_of(50, 0, 1000);
    const Bytes extra = record_of(50, 2, 700);
    whole.insert(whole.end(), extra.begin(), extra.end());
    m[50].versions.push_back(whole);
    ASSERT_TRUE(h->append(50, extra));
  };
  auto many = [](Store&, std::optional<DatasetHandle>& h, Model& m) {
    add_records(h, m, 51, 3000, 1000);
  };
  auto many_small = [](Store&, std::optional<DatasetHandle>& h, Model& m) {
    add_records(h, m, 51, 20000, 100);
  };
  auto reclaim = [](Store&, std::optional<DatasetHandle>& h, Model& m) {
    for (auto& [ts, a] : m) a.absent = true;
    add_records(h, m, 1000, 1, kNoiseFrom);
    ASSERT_TRUE(h->reclaim_expired());
  };
  auto drop = [](Store& s, std::optional<DatasetHandle>& h, Model&) {
    h.reset();
    ASSERT_TRUE(s.drop_dataset("d", "t"));
  };
  return {
      {"record bytes added", Point::RecordBytesAdded, 4u << 20, 0, 1000, 50, one_more},
      {"block header counted", Point::BlockHeaderCounted, 4u << 20, 0, 1000, 50, one_more},
      {"open-block words written", Point::OpenBlockWordsWritten, 4u << 20, 0, 1000, 50, one_more},
      {"new open block started", Point::OpenBlockWordsWritten, 4u << 20, 0, 1000, 50, new_block},
      {"seal staged", Point::SealStaged, 4u << 20, 0, 1000, 50, seal},
      {"seal word names copy", Point::SealWordNamesCopy, 4u << 20, 0, 1000, 50, seal},
      {"seal copy half moved", Point::SealCopyHalfMoved, 4u << 20, 0, 1000, 50, seal},
      {"seal copy moved", Point::SealCopyMoved, 4u << 20, 0, 1000, 50, seal},
      {"seal write end moved", Point::SealWriteEndMoved, 4u << 20, 0, 1000, 50, seal},
      {"correction rewrote", Point::LastRecordRewritten, 4u << 20, 0, 1000, 50, correct},
      {"append rewrote", Point::LastRecordRewritten, 4u << 20, 0, 1000, 50, append},
      {"file grown", Point::FileGrown, 4u << 20, 0, 1000, 50, many},
      {"rolled over", Point::SegmentRolledOver, 256u << 10, 0, 1000, 50, many},
      {"reclaimed", Point::SegmentReclaimed, 256u << 10, 100, kNoiseFrom, 24, reclaim},
      {"drop renamed", Point::DropRenamed, 256u << 10, 0, kNoiseFrom, 24, drop, true},
      {"journal appended", Point::JournalAppended, 4u << 20, 0, 1000, 50, one_more},
      {"journal sealed", Point::JournalSealed, 4u << 20, 0, 1000, 50, many_small, false, 4u << 20},
      {"journal rolled over", Point::JournalRolledOver, 4u << 20, 0, 1000, 50, many_small},
  };
}

StoreConfigBuilder writer_config(std::uint64_t segment_size) {
  StoreConfigBuilder b = small_store_config();
  b.data_segment_size(segment_size).enable_journal(true);
  return b;
}

class Checker {
 public:
  Checker(const Model& m, bool drops, std::string where)
      : m_(m), drops_(drops), where_(std::move(where)) {}

  // Whether `r` is fine; a dropped dataset's NotFound is, where allowed.
  template <class T>
  bool ok(const char* what, const Result<T>& r) {
    if (r) return true;
    const bool gone = drops_ && r.error().kind() == ErrorKind::NotFound &&
                      r.error().to_string().find("was dropped") != std::string::npos;
    EXPECT_TRUE(gone) << where_ << ": " << what << " failed: " << r.error().to_string();
    gone_ += gone ? 1 : 0;
    return false;
  }
  void record(const char* what, std::int64_t ts, const Bytes& data) {
    auto it = m_.find(ts);
    if (it == m_.end()) {
      ADD_FAILURE() << where_ << ": " << what << ": a record never written at " << ts;
      return;
    }
    bool known = false;
    for (const Bytes& v : it->second.versions) known = known || v == data;
    EXPECT_TRUE(known) << where_ << ": " << what << ": record " << ts << " (" << data.size()
                       << " bytes) is none of its versions";
  }
  void absent(const char* what, std::int64_t ts) {
    auto it = m_.find(ts);
    EXPECT_TRUE(it == m_.end() || it->second.absent)
        << where_ << ": " << what << ": record " << ts << " missing";
  }
  void length(std::int64_t ts, std::uint32_t len) {
    bool known = false;
    for (const Bytes& v : m_.at(ts).versions) known = known || v.size() == len;
    EXPECT_TRUE(known) << where_ << ": read_length " << ts << " gave " << len;
  }

  int gone() const { return gone_; }

 private:
  const Model& m_;
  bool drops_;
  int gone_ = 0;
  std::string where_;
};

// How many reads were told the dataset was dropped.
int read_everything(Store& reader, DatasetHandle& seen, const Model& m, bool drops,
                    const std::string& where) {
  Checker c(m, drops, where);
  const std::int64_t last = m.rbegin()->first;
  for (const auto& [ts, allowed] : m) {
    if (ts > 60 && ts < last - 5 && ts != 1000) continue;  // the writer's later records: a few
    auto r = seen.read(ts);
    if (c.ok("read", r)) {
      if (*r) {
        EXPECT_EQ((*r)->timestamp, ts) << where;
        c.record("read", ts, (*r)->data);
      } else {
        c.absent("read", ts);
      }
    }
    auto len = seen.read_length(ts);
    if (c.ok("read_length", len)) {
      if (*len) c.length(ts, **len);
    }
  }
  auto latest = seen.read_latest();
  if (c.ok("read_latest", latest) && *latest) {
    c.record("read_latest", (*latest)->timestamp, (*latest)->data);
  }
  auto all = seen.query_all(0, last + 1);
  if (c.ok("query_all", all)) {
    std::optional<std::int64_t> prev;
    for (const Record& rec : *all) {
      c.record("query_all", rec.timestamp, rec.data);
      EXPECT_TRUE(!prev || *prev < rec.timestamp) << where << ": query_all out of order";
      prev = rec.timestamp;
    }
  }
  auto cursor = seen.query(0, last + 1);
  if (c.ok("query", cursor)) {
    for (;;) {
      auto step = cursor->next_record();
      if (!c.ok("query step", step) || !*step) break;
      c.record("query step", (*step)->timestamp, (*step)->data);
    }
  }
  auto seq = reader.journal_latest_sequence();
  EXPECT_TRUE(seq) << where << ": journal_latest_sequence: " << seq.error().to_string();
  if (!seq || !*seq) return c.gone();
  auto entries = reader.journal_query(1, **seq);
  EXPECT_TRUE(entries) << where << ": journal_query: " << entries.error().to_string();
  if (!entries) return c.gone();
  EXPECT_FALSE(entries->empty()) << where;
  for (const JournalEntry& e : *entries) {
    EXPECT_TRUE(JournalRecord::decode(e.data)) << where << ": journal record " << e.sequence;
  }
  for (std::int64_t s : {std::int64_t{1}, **seq}) {
    auto one = reader.journal_read(s);
    EXPECT_TRUE(one) << where << ": journal_read " << s << ": " << one.error().to_string();
    if (one && *one) {
      EXPECT_EQ((*one)->sequence, s) << where;
      EXPECT_TRUE(JournalRecord::decode((*one)->data)) << where << ": journal record " << s;
    }
  }
  return c.gone();
}

TEST(ReaderBesidePausedWriter, EachChangeOfTheWriterReadsAsWrittenOrNotYetSeen) {
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    auto writer = open_store(tmp.path(), writer_config(k.store_segment_size));
    DatasetOptionsBuilder options;
    options.data_segment_size(k.segment_size)
        .initial_data_segment_size(64u << 10)
        .compress_level(1)
        .enable_journal(true)
        .retention_window(k.retention);
    std::optional<DatasetHandle> h;
    {
      auto made = writer->create_dataset("d", "t", options);
      ASSERT_TRUE(made) << made.error().to_string();
      h.emplace(std::move(*made));
    }
    Model m;
    for (std::int64_t ts = 1; ts <= k.count; ++ts) {
      m[ts] = Allowed{{record_of(ts, 0, k.len)}, false};
      ASSERT_TRUE(h->write(ts, record_of(ts, 0, k.len)));
    }
    ASSERT_TRUE(h->flush());
    if (k.retention != 0) {
      // Opened again, the writer holds its older segments closed, as
      // retention takes them.
      ASSERT_TRUE(h->close());
      auto again = writer->open_dataset("d", "t");
      ASSERT_TRUE(again) << again.error().to_string();
      h.emplace(std::move(*again));
    }

    auto reader = open_read_only(tmp.path());
    auto seen = reader->open_dataset("d", "t");
    ASSERT_TRUE(seen) << seen.error().to_string();
    if (k.drops) {
      // Only the first segment is opened; the later ones are still paths.
      auto first = seen->read(1);
      ASSERT_TRUE(first && *first);
    } else {
      read_everything(*reader, *seen, m, false, std::string(k.name) + ", before");
    }

    Model during = m;
    // A cursor that took its first record, and so holds its block, before
    // the change, and steps on while the writer is stopped.
    auto early = seen->query(0, k.count);
    ASSERT_TRUE(early) << early.error().to_string();
    {
      auto first = early->next_record();
      ASSERT_TRUE(first && *first);
      EXPECT_EQ((*first)->data, record_of((*first)->timestamp, 0, k.len));
    }
    std::atomic<bool> done{false};
    {
      Pause pause(k.point);
      std::thread w([&] {
        k.change(*writer, h, during);
        done = true;
      });
      const bool reached = pause.wait_reached(done);
      if (reached) {
        read_everything(*reader, *seen, during, k.drops, std::string(k.name) + ", paused");
        Checker c(during, k.drops, std::string(k.name) + ", paused, early cursor");
        for (;;) {
          auto step = early->next_record();
          if (!c.ok("early cursor step", step) || !*step) break;
          c.record("early cursor step", (*step)->timestamp, (*step)->data);
        }
      }
      pause.release();
      w.join();
      EXPECT_TRUE(reached) << k.name << ": the writer never passed its point";
    }
    const int gone =
        read_everything(*reader, *seen, during, k.drops, std::string(k.name) + ", after");
    // Its later segments were never opened: their reads say it was dropped.
    if (k.drops) {
      EXPECT_GT(gone, 0);
    }
  }
}

// ---- Corrections of the open block's last record in place ----

// Stops the writer half-way through a correction's bytes. The first read
// that meets the correction count odd releases it there and waits until the
// write has returned, so that the read's next look finds the correction
// ended.
class HalfCopied {
 public:
  HalfCopied() {
    std::lock_guard lock(m_);
    current_ = this;
    test_hook::hook.store(&HalfCopied::hook, std::memory_order_relaxed);
  }
  ~HalfCopied() {
    release();
    test_hook::hook.store(nullptr, std::memory_order_relaxed);
    std::lock_guard lock(m_);
    current_ = nullptr;
  }
  HalfCopied(const HalfCopied&) = delete;
  HalfCopied& operator=(const HalfCopied&) = delete;

  bool wait_paused() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return paused_; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  void write_returned() {
    std::lock_guard lock(m_);
    returned_ = true;
    cv_.notify_all();
  }
  // Reads that found the count odd and waited on it.
  int seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  static void hook(Point p) {
    std::unique_lock lock(m_);
    HalfCopied* self = current_;
    if (self == nullptr) return;
    if (p == Point::CorrectionHalfCopied && !self->paused_) {
      self->paused_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return self->released_; });
    } else if (p == Point::CorrectionSeenUnderWay) {
      ++self->seen_;
      self->released_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return self->returned_; });
    }
  }

  static inline std::mutex m_;
  static inline std::condition_variable cv_;
  static inline HalfCopied* current_ = nullptr;
  bool paused_ = false;
  bool released_ = false;
  bool returned_ = false;
  int seen_ = 0;
};

// What a read gave of the last record (ts 50), or what went wrong.
using LastRead = std::function<Result<std::optional<Bytes>>(DatasetHandle&, QueryCursor&)>;

Result<std::optional<Bytes>> record_data(Result<std::optional<Record>> r) {
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<Bytes>();
  return std::optional<Bytes>((*r)->data);
}

// The first record a cursor gives at `ts`, stepping past the others.
Result<std::optional<Bytes>> step_to(QueryCursor& c, std::int64_t ts) {
  for (;;) {
    auto step = c.next_record();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<Bytes>();
    if ((*step)->timestamp == ts) return std::optional<Bytes>((*step)->data);
  }
}

constexpr std::int64_t kLast = 50;
constexpr std::size_t kLen = 1000;

struct LastReadCase {
  const char* name;
  LastRead read;
};

std::vector<LastReadCase> last_reads() {
  return {
      {"read", [](DatasetHandle& h, QueryCursor&) { return record_data(h.read(kLast)); }},
      {"read_latest", [](DatasetHandle& h, QueryCursor&) { return record_data(h.read_latest()); }},
      {"query_all",
       [](DatasetHandle& h, QueryCursor&) -> Result<std::optional<Bytes>> {
         KV_ASSIGN(const std::vector<Record> all, h.query_all(0, kLast));
         if (all.size() != kLast) return fail_invalid("query_all gave {} records", all.size());
         return std::optional<Bytes>(all.back().data);
       }},
      {"query forward",
       [](DatasetHandle& h, QueryCursor&) -> Result<std::optional<Bytes>> {
         KV_ASSIGN(QueryCursor c, h.query(0, kLast));
         return step_to(c, kLast);
       }},
      {"query backward",
       [](DatasetHandle& h, QueryCursor&) -> Result<std::optional<Bytes>> {
         KV_ASSIGN(QueryCursor c, h.query(0, kLast));
         c.reverse();
         return step_to(c, kLast);
       }},
      {"cursor under way",
       [](DatasetHandle&, QueryCursor& early) { return step_to(early, kLast); }},
      {"read_length",
       [](DatasetHandle& h, QueryCursor&) -> Result<std::optional<Bytes>> {
         KV_ASSIGN(const std::optional<std::uint32_t> len, h.read_length(kLast));
         if (!len) return std::optional<Bytes>();
         // The length alone: a correction at the same size keeps it.
         return std::optional<Bytes>(Bytes(*len));
       }},
  };
}

DatasetOptionsBuilder correction_options() {
  DatasetOptionsBuilder options;
  options.data_segment_size(4u << 20).initial_data_segment_size(64u << 10).compress_level(1);
  return options;
}

// Writes records 1..kLast, all in the one open block.
DatasetHandle write_open_block(Store& store) {
  DatasetHandle h = value_or_throw(store.create_dataset("d", "t", correction_options()), "create");
  for (std::int64_t ts = 1; ts <= kLast; ++ts)
    ok_or_throw(h.write(ts, record_of(ts, 0, kLen)), "write");
  ok_or_throw(h.flush(), "flush");
  return h;
}

// A record rewritten half-way: the new version's first half of the data,
// then the old one's.
Bytes half_and_half(int old_version, int new_version) {
  const Bytes o = record_of(kLast, old_version, kLen);
  Bytes mixed = record_of(kLast, new_version, kLen);
  std::copy(o.begin() + kLen / 2, o.end(), mixed.begin() + kLen / 2);
  return mixed;
}

TEST(ReaderBesideCorrection, AReadThatMeetsACorrectionHalfWayServesTheNewRecordOnceItEnds) {
  TempDir tmp;
  auto writer = open_store(tmp.path());
  DatasetHandle h = write_open_block(*writer);
  auto reader = open_read_only(tmp.path());
  DatasetHandle seen = value_or_throw(reader->open_dataset("d", "t"), "open read-only");
  int version = 0;
  for (const LastReadCase& k : last_reads()) {
    SCOPED_TRACE(k.name);
    const int old_version = version++;
    // Under way before the correction: it took its first record.
    QueryCursor early = value_or_throw(seen.query(0, kLast), "query");
    ASSERT_TRUE(step_to(early, 1)) << k.name;
    Result<std::optional<Bytes>> got = std::optional<Bytes>();
    int met = 0;
    {
      HalfCopied stop;
      std::thread w([&] {
        EXPECT_TRUE(h.write(kLast, record_of(kLast, version, kLen)));
        stop.write_returned();
      });
      ASSERT_TRUE(stop.wait_paused());
      got = k.read(seen, early);
      met = stop.seen();
      stop.release();
      w.join();
    }
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got);
    if (std::string_view(k.name) == "read_length") {
      EXPECT_EQ((*got)->size(), kLen);
    } else {
      EXPECT_NE(**got, half_and_half(old_version, version)) << "half of each version";
      EXPECT_EQ(**got, record_of(kLast, version, kLen));
    }
    EXPECT_GT(met, 0) << "the read never met the correction under way";
  }
}

// The open block's correction count, read from the dataset's one data file.
std::uint32_t correction_count_on_disk(const Path& store_dir) {
  std::optional<Path> file;
  for (const auto& e : std::filesystem::directory_iterator(store_dir / "d" / "t" / "data")) {
    file = e.path();
  }
  const Bytes b = value_or_throw(read_file(*file), "read data file");
  return load_u32(b.data() + kDataHeaderLen + BlockHeader::kCorrectionsOffset);
}

// Counts the reads that met a correction count odd.
class UnderWayCounter {
 public:
  UnderWayCounter() {
    count_ = 0;
    test_hook::hook.store(&UnderWayCounter::hook, std::memory_order_relaxed);
  }
  ~UnderWayCounter() { test_hook::hook.store(nullptr, std::memory_order_relaxed); }
  UnderWayCounter(const UnderWayCounter&) = delete;
  UnderWayCounter& operator=(const UnderWayCounter&) = delete;
  int count() const { return count_.load(); }

 private:
  static void hook(Point p) {
    if (p == Point::CorrectionSeenUnderWay) ++count_;
  }
  static inline std::atomic<int> count_{0};
};

TEST(ReaderBesideCorrection, D9ACorrectionCutShortByAKillIsServedAsTheKillLeftIt) {
  TempDir tmp;
  const ForkedWriter child = fork_writer([&](int) {
    auto store = Store::open(tmp.path(), small_store_config().build());
    if (!store) child_exit(2, "store open: " + store.error().to_string());
    (void)write_open_block(**store);
    auto h = (*store)->open_dataset("d", "t");
    if (!h) child_exit(2, "open: " + h.error().to_string());
    test_hook::hook.store([](Point p) {
      if (p == Point::CorrectionHalfCopied) ::_exit(0);
    });
    (void)h->write(kLast, record_of(kLast, 1, kLen));
    child_exit(2, "the correction never passed its point");
  });
  ASSERT_GE(child.pid, 0);
  ::close(child.from_child);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(correction_count_on_disk(tmp.path()), 1u);
  const Bytes torn = half_and_half(0, 1);

  {
    // No writer reopened it: the count stays odd on every look.
    UnderWayCounter counter;
    auto reader = open_read_only(tmp.path());
    DatasetHandle seen = value_or_throw(reader->open_dataset("d", "t"), "open read-only");
    for (int i = 0; i < 2; ++i) {
      auto r = seen.read(kLast);
      ASSERT_TRUE(r && *r);
      EXPECT_EQ((*r)->data, torn);
    }
    auto all = seen.query_all(0, kLast);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), static_cast<std::size_t>(kLast));
    for (const Record& rec : *all) {
      EXPECT_EQ(rec.data, rec.timestamp == kLast ? torn : record_of(rec.timestamp, 0, kLen));
    }
    EXPECT_GT(counter.count(), 0);
    EXPECT_EQ(correction_count_on_disk(tmp.path()), 1u) << "a read-only open wrote the file";
  }
  {
    // A writable open settles the count and reads the record as the
    // reader did; the next correction counts on from there.
    auto writer = open_store(tmp.path());
    DatasetHandle h = value_or_throw(writer->open_dataset("d", "t"), "open");
    // The segment is opened, and its open block restored, by the first read.
    auto r = h.read(kLast);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->data, torn);
    EXPECT_EQ(correction_count_on_disk(tmp.path()), 2u);
    ASSERT_TRUE(h.write(kLast, record_of(kLast, 2, kLen)));
    EXPECT_EQ(correction_count_on_disk(tmp.path()), 4u);
  }
  UnderWayCounter counter;
  auto reader = open_read_only(tmp.path());
  DatasetHandle seen = value_or_throw(reader->open_dataset("d", "t"), "open read-only");
  auto r = seen.read(kLast);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->data, record_of(kLast, 2, kLen));
  EXPECT_EQ(counter.count(), 0);
}

// ---- An older record's index entry rewritten in place ----

// Stops the writer at `stop` until a reader passes `again` (a read taken
// again, an open tried again); the reader is held there until the writer's
// call returned, so that its next look finds the change whole.
class StoppedUntilLookedAgain {
 public:
  StoppedUntilLookedAgain(Point stop, Point again) {
    std::lock_guard lock(m_);
    stop_ = stop;
    again_ = again;
    current_ = this;
    test_hook::hook.store(&StoppedUntilLookedAgain::hook, std::memory_order_relaxed);
  }
  ~StoppedUntilLookedAgain() {
    release();
    test_hook::hook.store(nullptr, std::memory_order_relaxed);
    std::lock_guard lock(m_);
    current_ = nullptr;
  }
  StoppedUntilLookedAgain(const StoppedUntilLookedAgain&) = delete;
  StoppedUntilLookedAgain& operator=(const StoppedUntilLookedAgain&) = delete;

  bool wait_stopped(const std::atomic<bool>& done) {
    std::unique_lock lock(m_);
    for (int i = 0; i < 3000 && !stopped_ && !done.load(); ++i) {
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return stopped_;
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  void call_returned() {
    std::lock_guard lock(m_);
    returned_ = true;
    cv_.notify_all();
  }
  // Looks the reader took again while the writer was stopped.
  int looked_again() {
    std::lock_guard lock(m_);
    return looked_again_;
  }

 private:
  static void hook(Point p) {
    std::unique_lock lock(m_);
    StoppedUntilLookedAgain* self = current_;
    if (self == nullptr) return;
    if (p == self->stop_ && !self->stopped_) {
      self->stopped_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return self->released_; });
    } else if (p == self->again_ && self->stopped_ && !self->released_) {
      ++self->looked_again_;
      self->released_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return self->returned_; });
    }
  }

  static inline std::mutex m_;
  static inline std::condition_variable cv_;
  static inline StoppedUntilLookedAgain* current_ = nullptr;
  Point stop_{};
  Point again_{};
  bool stopped_ = false;
  bool released_ = false;
  bool returned_ = false;
  int looked_again_ = 0;
};

// Records 1..20 (1004 bytes) fill a block that the big record 21 seals; 22
// on (496 bytes, two to each of the first's 1016-byte slots) fill the open
// block. An entry of the first block with only its block offset moved to
// the open block names a record there: record 5's slot is record 30's.
constexpr std::int64_t kRewritten = 5;
constexpr std::int64_t kNamedByHalf = 30;
constexpr std::int64_t kLastInOpen = 60;
std::size_t len_at(std::int64_t ts) {
  if (ts <= 20) return 1004;
  return ts == 21 ? (300u << 10) : 496;
}

DatasetHandle write_two_blocks(Store& store) {
  DatasetHandle h = value_or_throw(store.create_dataset("d", "t", correction_options()), "create");
  for (std::int64_t ts = 1; ts <= kLastInOpen; ++ts)
    ok_or_throw(h.write(ts, record_of(ts, 0, len_at(ts))), "write");
  ok_or_throw(h.flush(), "flush");
  return h;
}

// What a read gave at kRewritten: its data (zero bytes of the length for
// the length reads), nothing, or the error.
using RewrittenRead = std::function<Result<std::optional<Bytes>>(DatasetHandle&)>;

struct RewrittenReadCase {
  const char* name;
  RewrittenRead read;
  bool length_only = false;
};

std::optional<Bytes> as_length(std::uint32_t len) { return Bytes(len); }

std::vector<RewrittenReadCase> rewritten_reads() {
  constexpr std::int64_t kFrom = kRewritten - 1;
  constexpr std::int64_t kTo = kNamedByHalf + 1;
  // A cursor over the range, each way, through each of its steps.
  enum class Step { Record, RecordInto, Length };
  auto in_cursor = [](bool backward, Step step) {
    return [backward, step](DatasetHandle& h) -> Result<std::optional<Bytes>> {
      KV_ASSIGN(QueryCursor c, h.query(kFrom, kTo));
      if (backward) c.reverse();
      std::optional<Bytes> got;
      for (;;) {
        std::int64_t ts = 0;
        std::optional<Bytes> data;
        if (step == Step::Length) {
          KV_ASSIGN(const std::optional<RecordLength> l, c.next_length());
          if (!l) return got;
          ts = l->timestamp;
          data = as_length(l->length);
        } else if (step == Step::RecordInto) {
          Record r;
          auto sink = [&r](std::int64_t at, std::size_t n) -> std::uint8_t* {
            static std::uint8_t none;
            r.timestamp = at;
            r.data.resize(n);
            return n == 0 ? &none : r.data.data();
          };
          KV_ASSIGN(const bool more, c.next_record_into(sink));
          if (!more) return got;
          ts = r.timestamp;
          data = std::move(r.data);
        } else {
          KV_ASSIGN(std::optional<Record> r, c.next_record());
          if (!r) return got;
          ts = r->timestamp;
          data = std::move(r->data);
        }
        if (ts == kRewritten) got = std::move(data);
      }
    };
  };
  return {
      {"read", [](DatasetHandle& h) { return record_data(h.read(kRewritten)); }},
      {"read_length",
       [](DatasetHandle& h) -> Result<std::optional<Bytes>> {
         KV_ASSIGN(const std::optional<std::uint32_t> len, h.read_length(kRewritten));
         if (!len) return std::optional<Bytes>();
         return as_length(*len);
       },
       true},
      {"query_all",
       [](DatasetHandle& h) -> Result<std::optional<Bytes>> {
         KV_ASSIGN(const std::vector<Record> all, h.query_all(kFrom, kTo));
         for (const Record& r : all) {
           if (r.timestamp == kRewritten) return std::optional<Bytes>(r.data);
         }
         return std::optional<Bytes>();
       }},
      {"query_length_all",
       [](DatasetHandle& h) -> Result<std::optional<Bytes>> {
         KV_ASSIGN(const std::vector<RecordLength> all, h.query_length_all(kFrom, kTo));
         for (const RecordLength& l : all) {
           if (l.timestamp == kRewritten) return as_length(l.length);
         }
         return std::optional<Bytes>();
       },
       true},
      {"query forward", in_cursor(false, Step::Record)},
      {"query backward", in_cursor(true, Step::Record)},
      {"query forward into a sink", in_cursor(false, Step::RecordInto)},
      {"query backward into a sink", in_cursor(true, Step::RecordInto)},
      {"query_length forward", in_cursor(false, Step::Length), true},
      {"query_length backward", in_cursor(true, Step::Length), true},
  };
}

// What the writer does to record kRewritten while the reader reads it: it
// stops half-way through the first entry it stores.
enum class Change {
  Rewrite,  // to 1500 bytes
  Delete,
  // The rewrite, and a delete before the read is taken again.
  RewriteThenDelete,
};

// Runs `k` with the writer stopped half-way through `change`'s entry; the
// read must give the old record, or what the writer had done when the read
// was taken again.
void read_beside_half_stored_entry(Change change, const RewrittenReadCase& k) {
  static constexpr const char* kChangeNames[] = {"rewrite", "delete", "rewrite then delete"};
  SCOPED_TRACE(std::string(kChangeNames[std::to_underlying(change)]) + ", " + k.name);
  const Bytes old_record = record_of(kRewritten, 0, len_at(kRewritten));
  const Bytes new_record = record_of(kRewritten, 1, 1500);
  TempDir tmp;
  auto writer = open_store(tmp.path());
  DatasetHandle h = write_two_blocks(*writer);
  auto reader = open_read_only(tmp.path());
  DatasetHandle seen = value_or_throw(reader->open_dataset("d", "t"), "open read-only");
  ASSERT_TRUE(k.read(seen)) << "before the change";
  Result<std::optional<Bytes>> got = std::optional<Bytes>();
  int looked_again = 0;
  std::atomic<bool> done{false};
  {
    StoppedUntilLookedAgain stop(Point::IndexEntryHalfStored, Point::ReadTakenAgain);
    std::thread w([&] {
      if (change == Change::Delete) {
        EXPECT_TRUE(h.delete_record(kRewritten).has_value());
      } else {
        EXPECT_TRUE(h.write(kRewritten, new_record).has_value());
      }
      if (change == Change::RewriteThenDelete) {
        EXPECT_TRUE(h.delete_record(kRewritten).has_value());
      }
      done = true;
      stop.call_returned();
    });
    ASSERT_TRUE(stop.wait_stopped(done)) << "the writer never stored half an entry";
    got = k.read(seen);
    looked_again = stop.looked_again();
    stop.release();
    w.join();
  }
  ASSERT_TRUE(got) << got.error().to_string();
  std::vector<std::optional<Bytes>> allowed;
  // Half a delete is the sentinel's block offset: a deleted entry already.
  if (change == Change::Delete) allowed.emplace_back(old_record);
  allowed.emplace_back(change == Change::Rewrite ? std::optional<Bytes>(new_record)
                                                 : std::optional<Bytes>());
  if (k.length_only) {
    for (auto& a : allowed) {
      if (a) a = Bytes(a->size());
    }
  }
  EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), *got) != allowed.end())
      << "got " << (*got ? std::to_string((*got)->size()) + " bytes" : "nothing")
      << ", not what the writer left when the read was taken again";
  if (change != Change::Delete) {
    EXPECT_GT(looked_again, 0) << "the read never met the entry half stored";
  }
}

TEST(ReaderBesideRewrittenEntry, AHalfStoredEntryReadsAsTheOldRecordTheNewOneOrNone) {
  for (const RewrittenReadCase& k : rewritten_reads()) {
    read_beside_half_stored_entry(Change::Rewrite, k);
    read_beside_half_stored_entry(Change::Delete, k);
  }
}

// A walk took the half-stored entry before it read the record; reading
// again through that entry would meet the same other record on every look.
// Looked up anew, the entry is gone and the walk passes it.
TEST(ReaderBesideRewrittenEntry, AReadTakenAgainLooksTheEntryUpAnew) {
  for (const RewrittenReadCase& k : rewritten_reads()) {
    read_beside_half_stored_entry(Change::RewriteThenDelete, k);
  }
}

// ---- A dataset caught while it is created ----

TEST(ReaderBesideCreation, AnOpenThatMeetsAStateFileNotYetWrittenSucceedsOnceTheCreateEnds) {
  TempDir tmp;
  auto writer = open_store(tmp.path());
  auto reader = open_read_only(tmp.path());
  std::optional<Result<DatasetHandle>> made;
  std::atomic<bool> done{false};
  Result<DatasetHandle> opened = fail(ErrorKind::NotFound, "not opened");
  int looked_again = 0;
  {
    StoppedUntilLookedAgain stop(Point::StateFileCreated, Point::OpenTakenAgain);
    std::thread w([&] {
      made.emplace(writer->create_dataset("d", "t", correction_options()));
      done = true;
      stop.call_returned();
    });
    ASSERT_TRUE(stop.wait_stopped(done)) << "the create never made a state file";
    opened = reader->open_dataset("d", "t");
    looked_again = stop.looked_again();
    stop.release();
    w.join();
  }
  ASSERT_TRUE(made && *made) << made->error().to_string();
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_GT(looked_again, 0) << "the open never met the state file unwritten";
  auto none = opened->read_latest();
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);
  ok_or_throw((*made)->write(1, record_of(1, 0, kLen)), "write");
  ok_or_throw((*made)->flush(), "flush");
  auto fresh = open_read_only(tmp.path());
  auto later = fresh->open_dataset("d", "t");
  ASSERT_TRUE(later) << later.error().to_string();
  auto one = later->read(1);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->data, record_of(1, 0, kLen));
}

// Counts the read-only opens tried again.
class OpensTriedAgain {
 public:
  OpensTriedAgain() {
    count_ = 0;
    test_hook::hook.store(&OpensTriedAgain::hook, std::memory_order_relaxed);
  }
  ~OpensTriedAgain() { test_hook::hook.store(nullptr, std::memory_order_relaxed); }
  OpensTriedAgain(const OpensTriedAgain&) = delete;
  OpensTriedAgain& operator=(const OpensTriedAgain&) = delete;
  int count() const { return count_.load(); }

 private:
  static void hook(Point p) {
    if (p == Point::OpenTakenAgain) ++count_;
  }
  static inline std::atomic<int> count_{0};
};

TEST(ReaderBesideCreation, AMissingMetaFileIsNotFoundAtOnce) {
  TempDir tmp;
  {
    auto writer = open_store(tmp.path());
    DatasetHandle h =
        value_or_throw(writer->create_dataset("d", "t", correction_options()), "create");
    ok_or_throw(h.close(), "close");
  }
  std::filesystem::remove(tmp.path() / "d" / "t" / DatasetHandle::kMetaFileName);
  OpensTriedAgain again;
  auto reader = open_read_only(tmp.path());
  auto opened = reader->open_dataset("d", "t");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::NotFound) << opened.error().to_string();
  EXPECT_EQ(again.count(), 0);
}

// ---- The correction count is read for raw blocks only ----

class CountReads {
 public:
  CountReads() {
    count_ = 0;
    test_hook::hook.store(&CountReads::hook, std::memory_order_relaxed);
  }
  ~CountReads() { test_hook::hook.store(nullptr, std::memory_order_relaxed); }
  CountReads(const CountReads&) = delete;
  CountReads& operator=(const CountReads&) = delete;
  int count() const { return count_.load(); }

 private:
  static void hook(Point p) {
    if (p == Point::CorrectionCountRead) ++count_;
  }
  static inline std::atomic<int> count_{0};
};

TEST(ReaderBesideCorrection, OnlyAReadOfTheOpenBlockReadsItsCorrectionCount) {
  TempDir tmp;
  auto writer = open_store(tmp.path());
  DatasetHandle h = write_two_blocks(*writer);
  auto reader = open_read_only(tmp.path());
  DatasetHandle seen = value_or_throw(reader->open_dataset("d", "t"), "open read-only");
  struct Where {
    const char* name;
    std::int64_t ts;
    bool open_block;
  };
  for (const Where w : {Where{"sealed block", 3, false}, Where{"single-record block", 21, false},
                        Where{"open block", 40, true}}) {
    SCOPED_TRACE(w.name);
    CountReads counted;
    // Each block's first read is uncached: it reads the block's header.
    auto r = seen.read(w.ts);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->data, record_of(w.ts, 0, len_at(w.ts)));
    if (w.open_block) {
      EXPECT_GT(counted.count(), 0);
    } else {
      EXPECT_EQ(counted.count(), 0);
    }
  }
}

}  // namespace
}  // namespace kelvaran::testing
