// A writer process running a seeded random mix of what the store does
// around datasets (creating them with and without a retention window in
// both index modes, writing, dropping and creating again under the same
// name, reclaiming expired segments, idle closes, flushes of datasets and
// of the journal, reopening datasets, the background thread on in some
// rounds), killed at random points. After each kill the parent checks the
// directory: the store opens, every dataset it lists opens and reads,
// completed creations and drops hold, identifiers are never reused,
// flushed records read back unless retention took them, the journal's
// sequences are contiguous, and the next writer goes on from there.
//
// KELVARAN_CRASH_ROUNDS and KELVARAN_CRASH_SEED widen the hunt locally; the
// default is a few seconds' worth.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "journal/record.h"
#include "support/child_process.h"
#include "support/store_fixture.h"
#include "util/dir_tree.h"

namespace kelvaran {
namespace {

using testing::child_exit;
using testing::env_or;
using testing::fork_writer;
using testing::kill_and_reap;
using testing::noise;
using testing::small_store_config;
using testing::TempDir;

constexpr int kSlots = 4;
constexpr const char* kType = "t";
constexpr std::uint64_t kWindow = 60;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::string slot_name(int slot) { return "s" + std::to_string(slot); }

// Every dataset holds the timestamps 1, 2, ... without gaps, and the bytes
// at a timestamp follow from the dataset's identifier, so the parent knows
// what any record must hold without replaying the writer.
Bytes record_for(std::uint64_t identifier, std::int64_t ts) {
  const auto seed =
      static_cast<std::uint32_t>(identifier * 1000003u + static_cast<std::uint64_t>(ts));
  return noise(200 + seed % 2800, seed);
}

StoreConfigBuilder store_config(bool background) {
  StoreConfigBuilder b = small_store_config();
  b.enable_journal(true).enable_background_thread(background);
  if (background) b.flush_interval(Duration{0, 3'000'000}).idle_timeout(Duration{0, 20'000'000});
  return b;
}

DatasetOptionsBuilder dataset_options(std::mt19937& rng) {
  DatasetOptionsBuilder b;
  b.data_segment_size(32u << 10)
      .initial_data_segment_size(8u << 10)
      .index_segment_size(1024)
      .initial_index_segment_size(1024)
      .compress_level(1)
      .index_continuous(rng() % 2 ? 1 : 0)
      .retention_window(rng() % 3 == 0 ? 0 : kWindow)
      .enable_journal(rng() % 4 != 0);
  return b;
}

enum class NoteKind : std::uint8_t {
  CreateBegin,
  Created,  // created and flushed
  Flushed,  // every timestamp up to `value` written and flushed
  DropBegin,
  Dropped,
  JournalFlushed,  // the journal flushed with `value` as its latest sequence
};

struct Note {
  NoteKind kind;
  std::int32_t slot;
  std::uint64_t identifier;
  std::int64_t value;
};

void note(int fd, NoteKind kind, int slot, std::uint64_t identifier, std::int64_t value) {
  const Note n{kind, slot, identifier, value};
  if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(9);
}

struct Live {
  DatasetHandle handle;
  std::uint64_t identifier = 0;
  std::int64_t latest = 0;
};

[[noreturn]] void writer(const Path& dir, std::uint32_t seed, bool background, int fd) {
  auto opened = Store::open(dir, store_config(background).build());
  if (!opened) child_exit(2, opened.error().to_string());
  Store& store = **opened;
  std::array<std::optional<Live>, kSlots> live;
  for (int s = 0; s < kSlots; ++s) {
    auto h = store.open_dataset(slot_name(s), kType);
    if (!h) {
      // Nothing there, or a creation the kill cut short: created anew below.
      if (h.error().kind() == ErrorKind::NotFound) continue;
      child_exit(3, slot_name(s) + ": " + h.error().to_string());
    }
    live[s] = Live{*h, h->identifier(), h->latest_timestamp().value_or(0)};
  }
  std::mt19937 rng(seed);
  for (;;) {
    const int s = static_cast<int>(rng() % kSlots);
    const std::string name = slot_name(s);
    if (!live[s]) {
      DatasetOptionsBuilder options = dataset_options(rng);
      note(fd, NoteKind::CreateBegin, s, 0, 0);
      auto h = store.create_dataset(name, kType, options);
      if (!h) child_exit(4, name + " create: " + h.error().to_string());
      if (Status f = h->flush(); !f) child_exit(4, name + " flush: " + f.error().to_string());
      live[s] = Live{*h, h->identifier(), 0};
      note(fd, NoteKind::Created, s, live[s]->identifier, 0);
      continue;
    }
    Live& l = *live[s];
    const unsigned roll = rng() % 100;
    Status st;
    if (roll < 50) {
      const int n = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < n && st; ++i) {
        st = l.handle.write(l.latest + 1, record_for(l.identifier, l.latest + 1));
        if (st) ++l.latest;
      }
    } else if (roll < 62) {
      st = l.handle.flush();
      if (st) note(fd, NoteKind::Flushed, s, l.identifier, l.latest);
    } else if (roll < 68) {
      note(fd, NoteKind::DropBegin, s, l.identifier, 0);
      st = store.drop_dataset(name, kType);
      if (st) {
        note(fd, NoteKind::Dropped, s, l.identifier, 0);
        live[s].reset();
        continue;
      }
    } else if (roll < 78) {
      Result<std::uint64_t> r = l.handle.reclaim_expired();
      if (!r) st = fail(std::move(r).error());
    } else if (roll < 84) {
      st = l.handle.close_idle();
    } else if (roll < 90) {
      st = store.journal()->flush();
      if (st) {
        auto seq = store.journal_latest_sequence();
        if (!seq) child_exit(5, seq.error().to_string());
        note(fd, NoteKind::JournalFlushed, s, 0, seq->value_or(0));
      }
    } else {
      st = l.handle.close();
      if (st) {
        auto h = store.open_dataset(name, kType);
        if (!h) child_exit(6, name + " reopen: " + h.error().to_string());
        l.handle = *h;
        if (h->identifier() != l.identifier)
          child_exit(6, name + " reopened under another identifier");
      }
    }
    if (!st) child_exit(7, name + ": " + st.error().to_string());
  }
}

// What the parent learned from the writers' notes, over all rounds.
struct Knowledge {
  // The identifier each slot's completed creation gave, until a drop began.
  std::array<std::optional<std::uint64_t>, kSlots> created;
  // Slots whose creation or drop the last kill may have cut short.
  std::array<bool, kSlots> in_flight{};
  std::map<std::uint64_t, int> owner;             // every identifier seen, and its slot
  std::set<std::uint64_t> retired;                // identifiers of completed drops
  std::map<std::uint64_t, std::int64_t> flushed;  // identifier -> flushed through
  std::int64_t journal_flushed = 0;
};

void learn(Knowledge& k, const Note& n) {
  switch (n.kind) {
    case NoteKind::CreateBegin: k.in_flight[n.slot] = true; break;
    case NoteKind::Created:
      k.in_flight[n.slot] = false;
      k.created[n.slot] = n.identifier;
      break;
    case NoteKind::Flushed: k.flushed[n.identifier] = n.value; break;
    case NoteKind::DropBegin:
      k.in_flight[n.slot] = true;
      k.created[n.slot].reset();
      break;
    case NoteKind::Dropped:
      k.in_flight[n.slot] = false;
      k.retired.insert(n.identifier);
      break;
    case NoteKind::JournalFlushed: k.journal_flushed = std::max(k.journal_flushed, n.value); break;
  }
  if (n.identifier != 0) k.owner.emplace(n.identifier, n.slot);
}

void check_dataset(Knowledge& k, DatasetHandle& h, int slot) {
  const std::uint64_t id = h.identifier();
  ASSERT_NE(id, 0u);
  ASSERT_FALSE(k.retired.contains(id)) << "identifier " << id << " of a completed drop is back";
  const auto it = k.owner.emplace(id, slot).first;
  ASSERT_EQ(it->second, slot) << "identifier " << id << " reused";
  if (k.created[slot]) {
    ASSERT_EQ(*k.created[slot], id) << "a created dataset was replaced";
  }

  auto all = h.query_all(kMin, kMax);
  ASSERT_TRUE(all) << all.error().to_string();
  const std::int64_t latest = h.latest_timestamp().value_or(0);
  for (std::size_t i = 0; i < all->size(); ++i) {
    const Record& r = (*all)[i];
    ASSERT_TRUE(r.data == record_for(id, r.timestamp)) << "record " << r.timestamp << " differs";
    if (i > 0) {
      ASSERT_EQ(r.timestamp, (*all)[i - 1].timestamp + 1) << "gap before " << r.timestamp;
    }
  }
  if (!all->empty()) {
    ASSERT_EQ(all->back().timestamp, latest);
  }
  auto inspect = h.inspect();
  ASSERT_TRUE(inspect) << inspect.error().to_string();
  if (auto f = k.flushed.find(id); f != k.flushed.end() && f->second > 0) {
    ASSERT_GE(latest, f->second) << "flushed records lost";
    const std::int64_t window = static_cast<std::int64_t>(inspect->retention_window);
    const std::int64_t from = window == 0 ? 1 : std::max<std::int64_t>(1, latest - window);
    ASSERT_FALSE(all->empty()) << "flushed records lost";
    ASSERT_LE(all->front().timestamp, std::max(from, std::int64_t{1}))
        << "records inside the retention window lost";
  }
}

// The creation and drop records in the journal, in sequence order, with the
// key each names.
struct LifecycleRecord {
  JournalRecordKind kind;
  std::uint64_t identifier;
  std::string key;
  friend bool operator==(const LifecycleRecord&, const LifecycleRecord&) = default;
  friend std::ostream& operator<<(std::ostream& out, const LifecycleRecord& r) {
    return out << (r.kind == JournalRecordKind::CreateDataset ? "create " : "drop ") << r.key << " "
               << r.identifier;
  }
};

std::vector<LifecycleRecord> lifecycle_of(const std::vector<JournalEntry>& entries) {
  std::vector<LifecycleRecord> out;
  for (const JournalEntry& e : entries) {
    auto r = JournalRecord::decode(e.data);
    EXPECT_TRUE(r) << "journal record " << e.sequence << ": " << r.error().to_string();
    if (!r || (r->kind != JournalRecordKind::CreateDataset &&
               r->kind != JournalRecordKind::DropDataset)) {
      continue;
    }
    out.push_back(
        {r->kind, r->identifier, r->name.value_or("") + "/" + r->dataset_type.value_or("")});
  }
  return out;
}

// A key is created again only after the drop of its last creation, and no
// dataset is created or dropped twice. A drop may follow no creation: that
// of a dataset whose creation the kill cut short before its record.
void check_lifecycle(const std::vector<LifecycleRecord>& records) {
  std::map<std::string, std::uint64_t> live;
  std::set<std::uint64_t> created;
  std::set<std::uint64_t> dropped;
  for (const LifecycleRecord& r : records) {
    SCOPED_TRACE(r.key + " identifier " + std::to_string(r.identifier));
    if (r.kind == JournalRecordKind::CreateDataset) {
      ASSERT_TRUE(created.insert(r.identifier).second) << "created twice";
      const auto [it, fresh] = live.emplace(r.key, r.identifier);
      ASSERT_TRUE(fresh) << "created again with no drop of identifier " << it->second;
      continue;
    }
    ASSERT_TRUE(dropped.insert(r.identifier).second) << "dropped twice";
    if (const auto it = live.find(r.key); it != live.end()) {
      ASSERT_EQ(it->second, r.identifier) << "the drop names another dataset of the key";
      live.erase(it);
    } else {
      ASSERT_FALSE(created.contains(r.identifier)) << "dropped under another key";
    }
  }
}

void check_store(Knowledge& k, const Path& dir) {
  auto opened = Store::open(dir, store_config(false).build());
  ASSERT_TRUE(opened) << opened.error().to_string();
  Store& store = **opened;

  auto latest = store.journal_latest_sequence();
  ASSERT_TRUE(latest) << latest.error().to_string();
  ASSERT_GE(latest->value_or(0), k.journal_flushed) << "flushed journal records lost";
  if (*latest) {
    auto entries = store.journal_query(1, **latest);
    ASSERT_TRUE(entries) << entries.error().to_string();
    for (std::size_t i = 1; i < entries->size(); ++i) {
      ASSERT_EQ((*entries)[i].sequence, (*entries)[i - 1].sequence + 1);
    }
    if (!entries->empty()) {
      ASSERT_EQ(entries->back().sequence, **latest);
    }
    ASSERT_NO_FATAL_FAILURE(check_lifecycle(lifecycle_of(*entries)));
  }

  auto names = store.get_dataset_names();
  ASSERT_TRUE(names) << names.error().to_string();
  for (int s = 0; s < kSlots; ++s) {
    SCOPED_TRACE(slot_name(s));
    auto types = store.get_dataset_types(slot_name(s));
    ASSERT_TRUE(types) << types.error().to_string();
    const bool listed = std::find(types->begin(), types->end(), kType) != types->end();
    if (!listed) {
      ASSERT_FALSE(k.created[s]) << "a created dataset is gone";
      continue;
    }
    auto h = store.open_dataset(slot_name(s), kType);
    if (!h) {
      // A creation cut short before its meta file leaves an empty directory
      // behind, which no open finds and the next creation reuses.
      ASSERT_TRUE(k.in_flight[s] && h.error().kind() == ErrorKind::NotFound && !k.created[s])
          << h.error().to_string();
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(check_dataset(k, *h, s));
    ASSERT_TRUE(h->close());
  }
  for (const auto& [id, slot] : k.owner) ASSERT_LE(id, store.max_identifier());
}

TEST(StoreCrashLifecycleTest, KilledStoreWritersLeaveDatasetsConsistent) {
  const std::uint64_t rounds = env_or("KELVARAN_CRASH_ROUNDS", 16);
  const auto base_seed = static_cast<std::uint32_t>(env_or("KELVARAN_CRASH_SEED", 20241017));
  std::mt19937 timing(base_seed);
  std::uint64_t notes_seen = 0;
  std::optional<TempDir> dir;
  Knowledge k;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const std::uint32_t seed = base_seed + static_cast<std::uint32_t>(round) * 7919u;
    SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(seed));
    if (round % 25 == 0) {
      // A fresh store now and then keeps long runs small.
      dir.emplace();
      k = Knowledge{};
    }
    const bool background = timing() % 3 == 0;
    const auto [pid, from_child] =
        fork_writer([&](int fd) { writer(dir->path(), seed, background, fd); });
    ASSERT_GE(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + timing() % 150));
    const int status = kill_and_reap(pid);
    Note n;
    while (::read(from_child, &n, sizeof n) == sizeof n) {
      learn(k, n);
      ++notes_seen;
    }
    ::close(from_child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited early with " << WEXITSTATUS(status);
    ASSERT_NO_FATAL_FAILURE(check_store(k, dir->path()));
  }
  EXPECT_GT(notes_seen, 0u) << "no writer got anywhere";
}

// Where the kernel kills a drop: at its first fsync, the sync of the name
// folder right after the rename (the drop has taken effect, and its record
// is not written yet), or at its first unlinkat that removes a directory
// (the record is written and the files of the first directory it emptied
// are gone). No handler runs, sanitizers' included.
enum class KillPoint { FirstSync, FirstDirectoryRemoval };

bool die_at(KillPoint point) {
  sock_filter at_sync[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_filter at_directory_removal[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 0, 3),
      // The low half of the flags argument.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_REMOVEDIR, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog = point == KillPoint::FirstSync
                        ? sock_fprog{static_cast<unsigned short>(std::size(at_sync)), at_sync}
                        : sock_fprog{static_cast<unsigned short>(std::size(at_directory_removal)),
                                     at_directory_removal};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A drop cut short takes the dataset out whole: the name is then free for a
// new dataset, and nothing half deleted is left listed. Killed before or
// after its record, the drop is in the journal once, between the creations.
TEST(StoreCrashLifecycleTest, DropCutShortLeavesNoHalfDeletedDataset) {
  struct Case {
    const char* name;
    KillPoint point;
    bool drop_recorded;  // what the kill leaves in the journal
  };
  const Case cases[] = {{"killed after the rename", KillPoint::FirstSync, false},
                        {"killed removing the files", KillPoint::FirstDirectoryRemoval, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto store = testing::open_store(dir.path(), store_config(false));
      std::mt19937 rng(1);
      auto h = store->create_dataset("a", kType,
                                     dataset_options(rng).retention_window(0).enable_journal(true));
      ASSERT_TRUE(h) << h.error().to_string();
      for (std::int64_t ts = 1; ts <= 200; ++ts)
        ASSERT_TRUE(h->write(ts, record_for(h->identifier(), ts)));
      ASSERT_TRUE(h->flush());
      ASSERT_TRUE(h->close());
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = Store::open(dir.path(), store_config(false).build());
      if (!store) ::_exit(2);
      if (!die_at(c.point)) ::_exit(3);
      (void)(*store)->drop_dataset("a", kType);
      ::_exit(4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    const std::string key = std::string("a/") + kType;
    using Kind = JournalRecordKind;
    std::vector<LifecycleRecord> expected = {{Kind::CreateDataset, 1, key}};
    if (c.drop_recorded) expected.push_back({Kind::DropDataset, 1, key});
    {
      // A reader sees what the kill left, and changes nothing.
      auto reader = testing::open_read_only(dir.path());
      EXPECT_TRUE(reader->get_dataset_types("a").value().empty());
      ASSERT_EQ(lifecycle_of(reader->journal_query(1, kMax).value()), expected)
          << "the kill did not land where this case needs it";
    }

    auto store = testing::open_store(dir.path(), store_config(false));
    auto types = store->get_dataset_types("a");
    ASSERT_TRUE(types) << types.error().to_string();
    EXPECT_TRUE(types->empty()) << "a half deleted dataset is listed";
    std::mt19937 rng(2);
    auto again = store->create_dataset("a", kType, dataset_options(rng).enable_journal(true));
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_TRUE(again->write(1, record_for(again->identifier(), 1)));
    auto all = again->query_all(kMin, kMax);
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_EQ(all->size(), 1u);
    expected = {{Kind::CreateDataset, 1, key},
                {Kind::DropDataset, 1, key},
                {Kind::CreateDataset, again->identifier(), key}};
    EXPECT_EQ(lifecycle_of(store->journal_query(1, kMax).value()), expected);
  }
}

// A create that stops after the meta file (here its identifier file cannot
// be written) must not leave a dataset that no open can identify: once the
// obstacle is gone the name can be created again.
TEST(StoreCrashLifecycleTest, CreateCutShortLeavesTheNameFree) {
  TempDir dir;
  auto store = testing::open_store(dir.path(), store_config(false));
  const Path obstacle = dir.path() / "a" / kType / "identifier.tmp";
  ASSERT_TRUE(create_dir_all(obstacle));
  std::mt19937 rng(1);
  ASSERT_FALSE(store->create_dataset("a", kType, dataset_options(rng)));
  ASSERT_TRUE(remove_tree_nofollow(dir.path(), {"a", kType, "identifier.tmp"}));
  auto h = store->create_dataset("a", kType, dataset_options(rng));
  ASSERT_TRUE(h) << h.error().to_string();
  ASSERT_TRUE(h->write(1, record_for(h->identifier(), 1)));
  ASSERT_TRUE(h->close());
  auto reopened = store->open_dataset("a", kType);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(reopened->identifier(), h->identifier());
}

}  // namespace
}  // namespace kelvaran
