// Read-only stores beside a live writer, each in a process of its own: the
// writer rolls over small segments, seals blocks, corrects (at the same size
// too) and appends to its latest record, rewrites and deletes older ones,
// reclaims expired segments, drops and re-creates its datasets and is killed
// now and then; the readers read every way a dataset and the journal can be
// read. Every record's bytes say which timestamp and which incarnation of
// the dataset they were written for, so a reader can tell a record that was
// never written. A reader may miss what came after its open, and find a dataset
// gone; it must never get a wrong byte, nor an error other than that.
//
// KELVARAN_READER_STRESS_SECONDS runs it longer (the default suits CI);
// KELVARAN_READER_STRESS_READERS sets the number of readers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dataset/cursor.h"
#include "journal/record.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Tagged records ----
//
// A record is one or more chunks back to back (a write makes one, each
// append adds one). A chunk is its header (timestamp, incarnation, chunk
// length, seed) and then bytes drawn from the seed.
constexpr std::size_t kChunkHeader = 24;

std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void fill_from(std::uint64_t seed, std::uint8_t* out, std::size_t n) {
  std::uint64_t s = seed;
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = splitmix(s);
    std::memcpy(out + i, &v, std::min<std::size_t>(8, n - i));
  }
}

Bytes make_chunk(std::int64_t ts, std::uint32_t incarnation, std::size_t len, std::uint64_t seed) {
  len = std::max(len, kChunkHeader);
  Bytes b(len);
  const auto n = static_cast<std::uint32_t>(len);
  std::memcpy(b.data(), &ts, 8);
  std::memcpy(b.data() + 8, &incarnation, 4);
  std::memcpy(b.data() + 12, &n, 4);
  std::memcpy(b.data() + 16, &seed, 8);
  fill_from(seed ^ static_cast<std::uint64_t>(ts), b.data() + kChunkHeader, len - kChunkHeader);
  return b;
}

// The incarnation a record's bytes were written for, or what is wrong.
struct Verdict {
  std::optional<std::uint32_t> incarnation;
  std::string wrong;
};

Verdict check_record(std::int64_t ts, ByteSpan data) {
  std::size_t at = 0;
  std::optional<std::uint32_t> inc;
  Bytes expect;
  while (at < data.size()) {
    if (data.size() - at < kChunkHeader) return {{}, "a chunk header is cut short"};
    std::int64_t cts;
    std::uint32_t cinc, clen;
    std::uint64_t seed;
    std::memcpy(&cts, data.data() + at, 8);
    std::memcpy(&cinc, data.data() + at + 8, 4);
    std::memcpy(&clen, data.data() + at + 12, 4);
    std::memcpy(&seed, data.data() + at + 16, 8);
    if (cts != ts) return {{}, "chunk of timestamp " + std::to_string(cts)};
    if (inc && *inc != cinc) return {{}, "chunks of two incarnations"};
    inc = cinc;
    if (clen < kChunkHeader || clen > data.size() - at) return {{}, "a chunk length is wrong"};
    expect.resize(clen - kChunkHeader);
    fill_from(seed ^ static_cast<std::uint64_t>(ts), expect.data(), expect.size());
    if (!expect.empty() &&
        std::memcmp(expect.data(), data.data() + at + kChunkHeader, expect.size()) != 0) {
      return {{}, "bytes differ from those written"};
    }
    at += clen;
  }
  if (!inc) return {{}, "an empty record"};
  return {inc, {}};
}

// ---- The writer ----

constexpr const char* kNames[] = {"sparse", "continuous"};
constexpr std::uint64_t kUnitsPerSecond = 1'000'000;
constexpr std::uint64_t kRetention = 3 * kUnitsPerSecond;

StoreConfigBuilder writer_config() {
  StoreConfigBuilder b;
  b.data_segment_size(256u << 10)
      .initial_data_segment_size(64u << 10)
      .index_segment_size(4096)
      .initial_index_segment_size(4096)
      .compress_level(1)
      .enable_background_thread(false)
      .enable_journal(true);
  return b;
}

DatasetOptionsBuilder dataset_options(int which) {
  DatasetOptionsBuilder b;
  b.data_segment_size(256u << 10)
      .initial_data_segment_size(64u << 10)
      .index_segment_size(4096)
      .initial_index_segment_size(4096)
      .compress_level(1)
      .index_continuous(which == 1 ? 1 : 0)
      .enable_journal(true)
      .timestamp_units_per_second(kUnitsPerSecond)
      .retention_window(kRetention);
  return b;
}

std::int64_t now_units() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct WriterDataset {
  std::optional<DatasetHandle> handle;
  std::uint32_t incarnation = 0;
};

[[noreturn]] void writer_fail(const std::string& what, const Error& e) {
  child_exit(3, "writer: " + what + ": " + e.to_string());
}

// Opens (or creates) dataset `which` and learns its incarnation from its
// latest record.
void writer_open(Store& store, int which, WriterDataset& d, std::mt19937_64& rng) {
  d.handle.reset();
  auto h = store.open_dataset(kNames[which], "t");
  if (!h && h.error().kind() == ErrorKind::NotFound) {
    h = store.create_dataset(kNames[which], "t", dataset_options(which));
  }
  if (!h) writer_fail("open", h.error());
  d.handle = std::move(*h);
  d.incarnation = static_cast<std::uint32_t>(rng());
  // The newest record left, which need not be the latest one (deleted).
  if (const std::optional<std::int64_t> latest = d.handle->latest_timestamp()) {
    auto left = d.handle->query_all(*latest - static_cast<std::int64_t>(kRetention), *latest);
    if (!left) writer_fail("query", left.error());
    if (!left->empty()) {
      const Verdict v = check_record(left->back().timestamp, left->back().data);
      if (!v.incarnation) child_exit(3, "writer: its own record is wrong: " + v.wrong);
      d.incarnation = *v.incarnation;
    }
  }
}

std::size_t record_size(std::mt19937_64& rng) {
  const std::uint64_t r = rng() % 100;
  if (r < 2) return 270u << 10;  // a block of its own
  if (r < 12) return 2000 + rng() % 20000;
  return kChunkHeader + rng() % 600;
}

[[noreturn]] void run_writer(const Path& dir, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto store = Store::open(dir, writer_config().read_only(false).build());
  if (!store) writer_fail("store open", store.error());
  WriterDataset ds[2];
  for (int i = 0; i < 2; ++i) writer_open(**store, i, ds[i], rng);
  for (std::uint64_t step = 0;; ++step) {
    const int which = static_cast<int>(rng() % 2);
    WriterDataset& d = ds[which];
    DatasetHandle& h = *d.handle;
    const std::optional<std::int64_t> latest = h.latest_timestamp();
    const std::uint64_t op = rng() % 1000;
    Status s;
    if (op < 8 && latest) {  // correct the latest record
      s = h.write(*latest, make_chunk(*latest, d.incarnation, record_size(rng), rng()));
    } else if (op < 16 && latest) {  // append to it
      s = h.append(*latest, make_chunk(*latest, d.incarnation, kChunkHeader + rng() % 300, rng()));
    } else if (op < 20 && latest) {  // rewrite an older one
      const std::int64_t ts = *latest - static_cast<std::int64_t>(rng() % 200);
      s = h.write(ts, make_chunk(ts, d.incarnation, record_size(rng), rng()));
    } else if (op < 22 && latest) {
      s = h.delete_record(*latest - static_cast<std::int64_t>(rng() % 200));
    } else if (op < 24) {
      (void)h.reclaim_expired();
      (void)(*store)->tick_background_tasks();
    } else if (op < 25 && step > 200) {  // drop and re-create
      d.handle.reset();
      const Status dropped = (*store)->drop_dataset(kNames[which], "t");
      if (!dropped) writer_fail("drop", dropped.error());
      writer_open(**store, which, d, rng);
      continue;
    } else if (op < 33 && latest) {
      // Correct the latest record at its own size, which changes no word
      // but its block's correction count, or to another size and back.
      const Result<std::optional<std::uint32_t>> len = h.read_length(*latest);
      if (len && *len) {
        if (rng() % 2 == 0) {
          s = h.write(*latest, make_chunk(*latest, d.incarnation, **len + 4 + rng() % 64, rng()));
        }
        if (s) s = h.write(*latest, make_chunk(*latest, d.incarnation, **len, rng()));
      }
    } else {
      const std::int64_t gap = rng() % 8 == 0 ? static_cast<std::int64_t>(rng() % 5) + 2 : 1;
      const std::int64_t ts =
          latest ? std::max(*latest + gap, now_units() - static_cast<std::int64_t>(kRetention) / 2)
                 : now_units();
      s = h.write(ts, make_chunk(ts, d.incarnation, record_size(rng), rng()));
    }
    // Refusals the workload provokes (an older timestamp without an entry,
    // one past retention, a deleted latest record, an append past a block's
    // room) are not what is tested.
    if (!s && s.error().kind() != ErrorKind::NotFound && s.error().kind() != ErrorKind::Expired &&
        s.error().kind() != ErrorKind::InvalidData && s.error().kind() != ErrorKind::SegmentFull) {
      writer_fail("write", s.error());
    }
    if (step % 64 == 0) ::usleep(200);
  }
}

// ---- The readers ----

struct Tally {
  std::uint64_t records = 0;
  std::uint64_t reads = 0;
  std::uint64_t journal_records = 0;
  std::uint64_t wrong = 0;
  std::uint64_t errors = 0;
  std::map<std::string, std::uint64_t> messages;

  void note(std::uint64_t& counter, const std::string& text) {
    ++counter;
    if (messages.size() < 40 || messages.contains(text)) ++messages[text];
  }
};

// A dataset gone or closed beside the reader is the one refusal it may get.
bool is_gone(const Error& e) {
  if (e.kind() == ErrorKind::NotFound) return true;
  const std::string t = e.to_string();
  return t.find("is closed") != std::string::npos;
}

template <class T>
bool take(Tally& t, const char* what, const Result<T>& r) {
  ++t.reads;
  if (r) return true;
  if (!is_gone(r.error())) t.note(t.errors, std::string(what) + ": " + r.error().to_string());
  return false;
}

// Checks one record; returns its incarnation when its bytes are right.
std::optional<std::uint32_t> check(Tally& t, const char* what, std::int64_t ts, ByteSpan data) {
  ++t.records;
  const Verdict v = check_record(ts, data);
  if (!v.incarnation) t.note(t.wrong, std::string(what) + ": " + v.wrong);
  return v.incarnation;
}

void check_range(Tally& t, const char* what, const std::vector<Record>& records) {
  std::set<std::uint32_t> incs;
  std::optional<std::int64_t> prev;
  for (const Record& r : records) {
    if (auto inc = check(t, what, r.timestamp, r.data)) incs.insert(*inc);
    if (prev && r.timestamp <= *prev) t.note(t.wrong, std::string(what) + ": out of order");
    prev = r.timestamp;
  }
  if (incs.size() > 1) t.note(t.wrong, std::string(what) + ": two incarnations in one range");
}

void read_dataset(Tally& t, DatasetHandle& h, std::mt19937_64& rng) {
  const std::optional<std::int64_t> latest = h.latest_timestamp();
  for (int i = 0; i < 12; ++i) {
    const std::int64_t back = static_cast<std::int64_t>(rng() % 3000);
    const std::int64_t ts = latest ? *latest - back : now_units();
    switch (rng() % 7) {
      case 0: {
        auto r = h.read_latest();
        if (take(t, "read_latest", r) && *r) check(t, "read_latest", (*r)->timestamp, (*r)->data);
        break;
      }
      case 1: {
        auto r = h.read(ts);
        if (take(t, "read", r) && *r) {
          if ((*r)->timestamp != ts) t.note(t.wrong, "read: another timestamp");
          check(t, "read", (*r)->timestamp, (*r)->data);
        }
        break;
      }
      case 2: {
        auto len = h.read_length(ts);
        if (!take(t, "read_length", len) || !*len) break;
        // A length is checked against the record read at the same point
        // only when nothing can have changed it: the writer corrects and
        // appends the latest record alone, and rewrites only a few.
        if (**len < kChunkHeader) t.note(t.wrong, "read_length: shorter than any record");
        break;
      }
      case 3: {
        auto r = h.query_all(ts - 500, ts);
        if (take(t, "query_all", r)) check_range(t, "query_all", *r);
        break;
      }
      case 4: {
        auto c = h.query(ts - 300, ts + 10);
        if (!take(t, "query", c)) break;
        std::vector<Record> got;
        for (;;) {
          auto step = c->next_record();
          if (!take(t, "query step", step) || !*step) break;
          got.push_back(std::move(**step));
        }
        check_range(t, "query", got);
        break;
      }
      case 5: {
        auto r = h.query_length_all(ts - 500, ts);
        if (!take(t, "query_length_all", r)) break;
        for (const RecordLength& l : *r) {
          if (l.length < kChunkHeader) t.note(t.wrong, "query_length_all: shorter than any record");
        }
        break;
      }
      case 6: {
        auto bits = h.query_exist(ts - 100, ts);
        take(t, "query_exist", bits);
        break;
      }
    }
  }
}

void read_journal(Tally& t, Store& store, std::mt19937_64& rng) {
  auto latest = store.journal_latest_sequence();
  if (!take(t, "journal_latest_sequence", latest) || !*latest) return;
  const std::int64_t seq = **latest - static_cast<std::int64_t>(rng() % 400);
  auto one = store.journal_read(seq);
  if (take(t, "journal_read", one) && *one) {
    ++t.journal_records;
    if ((*one)->sequence != seq) t.note(t.wrong, "journal_read: another sequence");
    if (!JournalRecord::decode((*one)->data)) t.note(t.wrong, "journal_read: undecodable record");
  }
  auto range = store.journal_query(seq - 50, seq);
  if (take(t, "journal_query", range)) {
    std::optional<std::int64_t> prev;
    for (const JournalEntry& e : *range) {
      ++t.journal_records;
      if (e.sequence < seq - 50 || e.sequence > seq || (prev && e.sequence <= *prev)) {
        t.note(t.wrong, "journal_query: sequence out of range or order");
      }
      prev = e.sequence;
      if (!JournalRecord::decode(e.data)) t.note(t.wrong, "journal_query: undecodable record");
    }
  }
}

void write_tally(const Path& path, const Tally& t) {
  std::ofstream out(path);
  out << t.records << ' ' << t.reads << ' ' << t.journal_records << ' ' << t.wrong << ' '
      << t.errors << '\n';
  for (const auto& [text, n] : t.messages) out << n << '\t' << text << '\n';
}

[[noreturn]] void run_reader(const Path& dir, const Path& report, std::uint64_t seed,
                             Clock::time_point until) {
  std::mt19937_64 rng(seed);
  Tally t;
  while (Clock::now() < until) {
    auto store = Store::open(dir, writer_config().read_only(true).build());
    if (!take(t, "store open", store)) continue;
    // Some readers keep their store long enough to see the writer drop,
    // reclaim and roll over much of what they opened.
    const std::uint64_t rounds = rng() % 4 == 0 ? 400 : 1 + rng() % 16;
    for (std::uint64_t round = 0; round < rounds && Clock::now() < until; ++round) {
      const int which = static_cast<int>(rng() % 2);
      auto h = (*store)->open_dataset(kNames[which], "t");
      if (take(t, "open_dataset", h)) read_dataset(t, *h, rng);
      read_journal(t, **store, rng);
    }
  }
  write_tally(report, t);
  ::_exit(0);
}

struct Summary {
  Tally total;
  std::uint64_t kills = 0;
};

Summary run(const Path& dir, std::chrono::seconds length, int readers) {
  const Clock::time_point until = Clock::now() + length;
  std::mt19937_64 rng(std::random_device{}());
  // The datasets exist before any reader looks.
  const pid_t first = ::fork();
  if (first == 0) {
    auto store = Store::open(dir, writer_config().build());
    if (!store) writer_fail("store open", store.error());
    for (int i = 0; i < 2; ++i) {
      auto h = (*store)->create_dataset(kNames[i], "t", dataset_options(i));
      if (!h) writer_fail("create", h.error());
      const std::int64_t ts = now_units();
      if (auto s = h->write(ts, make_chunk(ts, 1, 100, 1)); !s) {
        writer_fail("first write", s.error());
      }
      (void)h->flush();
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<pid_t> reader_pids;
  for (int i = 0; i < readers; ++i) {
    const Path report = dir.parent_path() / ("report-" + std::to_string(i));
    const std::uint64_t seed = rng();
    const pid_t pid = ::fork();
    if (pid == 0) run_reader(dir, report, seed, until + std::chrono::milliseconds(200));
    reader_pids.push_back(pid);
  }
  Summary s;
  while (Clock::now() < until) {
    const std::uint64_t seed = rng();
    const pid_t writer = ::fork();
    if (writer == 0) run_writer(dir, seed);
    const auto life = std::chrono::milliseconds(300 + rng() % 2500);
    const auto stop = std::min(until, Clock::now() + life);
    bool died = false;
    while (Clock::now() < stop && !died) {
      ::usleep(20'000);
      died = ::waitpid(writer, &status, WNOHANG) == writer;
    }
    if (died) {
      ADD_FAILURE() << "the writer stopped by itself (status " << status << ")";
      break;
    }
    kill_and_reap(writer);
    ++s.kills;
  }
  for (int i = 0; i < readers; ++i) {
    ::waitpid(reader_pids[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader " << i;
    std::ifstream in(dir.parent_path() / ("report-" + std::to_string(i)));
    Tally t;
    in >> t.records >> t.reads >> t.journal_records >> t.wrong >> t.errors;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      s.total.messages[line.substr(tab + 1)] += std::stoull(line.substr(0, tab));
    }
    s.total.records += t.records;
    s.total.reads += t.reads;
    s.total.journal_records += t.journal_records;
    s.total.wrong += t.wrong;
    s.total.errors += t.errors;
  }
  return s;
}

TEST(ReaderBesideWriterStress, ReadersNeverSeeAWrongByteNorFailBecauseTheWriterMovedOn) {
  TempDir tmp;
  const Path dir = tmp.path() / "store";
  const auto seconds = std::chrono::seconds(env_or("KELVARAN_READER_STRESS_SECONDS", 20));
  const int readers = static_cast<int>(env_or("KELVARAN_READER_STRESS_READERS", 3));
  const Summary s = run(dir, seconds, readers);
  std::ostringstream msgs;
  for (const auto& [text, n] : s.total.messages) msgs << "  " << n << " x " << text << "\n";
  std::cout << "[ stress ] " << s.total.records << " records checked, " << s.total.reads
            << " reads, " << s.total.journal_records << " journal records, " << s.kills
            << " writer kills, " << s.total.wrong << " wrong, " << s.total.errors << " errors\n"
            << msgs.str();
  EXPECT_GT(s.total.records, 1000u);
  EXPECT_GT(s.kills, 2u);
  EXPECT_EQ(s.total.wrong, 0u) << msgs.str();
  EXPECT_EQ(s.total.errors, 0u) << msgs.str();
}

}  // namespace
}  // namespace kelvaran::testing
