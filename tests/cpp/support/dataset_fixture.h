// A dataset directory in a temporary folder with recording doubles of the
// services a store hands a dataset (journal hook, close hook, queue inner
// state), for the dataset tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/cursor.h"
#include "dataset/handle.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {

// Small segments so that tests reach growth, sealing and rollover quickly.
inline DatasetOptions small_options() {
  // The data segment starts at 64 KiB of its 4 MiB limit, while both index sizes are 4096, so
  // index segments start at their full size.
  DatasetOptions o;
  o.data_segment_size = 4u << 20;
  o.initial_data_segment_size = 64u << 10;
  o.index_segment_size = 4096;
  o.initial_index_segment_size = 4096;
  o.compress_level = 1;
  return o;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Deterministic bytes that compress poorly.
inline Bytes noise(std::size_t n, std::uint32_t seed = 1) {
  Bytes out(n);
  // An xorshift state seeded from `seed`: the default seed 1 starts it at 2654435762, and the +1
  // keeps seed 0 from starting at zero, where xorshift would give only zero bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each byte is the low 8 bits of the state after one xorshift step.
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Over the open block's capacity: a sealed block of its own, which reads
// decode (it compresses well, so it fits a small segment).
inline Bytes sealed_record(std::uint8_t seed = 0) {
  // 307200 bytes repeating with period 251; values above 255 wrap in the cast when `seed` is
  // large.
  Bytes out(300u << 10);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i % 251 + seed);
  return out;
}

// Turns a failed result into an exception whose text is the step and the error, such as "create:
// ...", so it works where a gtest assertion cannot return a value, as in member initializers.
template <class T>
T value_or_throw(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().to_string());
  // `r` is a by-value copy, so moving out of it leaves the caller's result alone.
  return std::move(*r);
}

inline void ok_or_throw(const Status& s, const char* what) {
  if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().to_string());
}

// One journal hook call; `previous` and `appended` stay zero except for appends.
struct JournalCall {
  std::string op;
  std::uint64_t identifier = 0;
  IndexInfo entry;
  std::uint32_t previous = 0;
  std::uint32_t appended = 0;
};

class RecordingJournal final : public JournalHook {
 public:
  Status on_write(std::uint64_t id, const IndexInfo& e) override {
    return record({"write", id, e});
  }
  Status on_delete(std::uint64_t id, const IndexInfo& e) override {
    return record({"delete", id, e});
  }
  Status on_append(std::uint64_t id, const IndexInfo& e, std::uint32_t previous,
                   std::uint32_t appended) override {
    return record({"append", id, e, previous, appended});
  }

  std::vector<JournalCall> calls;
  std::optional<Error> fail_with;
  // Runs inside the hook, with the dataset mutex held.
  std::function<void()> inside;

 private:
  // The call is recorded, and `inside` runs, before any configured failure is returned, so a
  // refused call still shows in `calls`.
  Status record(JournalCall call) {
    calls.push_back(std::move(call));
    if (inside) inside();
    if (fail_with) return fail(*fail_with);
    return {};
  }
};

class RecordingCloseHook final : public DatasetCloseHook {
 public:
  // Keys are kept in the order the closes arrived, duplicates included.
  void on_close(const DataSetKey& key) override { closed.push_back(key); }
  std::vector<DataSetKey> closed;
};

class FakeQueueInner final : public DatasetQueueInner {
 public:
  // Each method records or counts the call before returning its configured failure, so a test can
  // check that a failing call was made.
  Status flush_group(std::string_view group) override {
    flushed_groups.emplace_back(group);
    if (fail_flush_group) return fail(*fail_flush_group);
    return {};
  }
  Status flush_all() override {
    ++flush_all_calls;
    if (fail_flush_all) return fail(*fail_flush_all);
    return {};
  }
  Status close_all_groups() override {
    ++close_calls;
    if (fail_close) return fail(*fail_close);
    return {};
  }
  // Returns whatever the test put in `groups`, zero by default.
  std::uint32_t consumer_group_count() override { return groups; }

  std::vector<std::string> flushed_groups;
  int flush_all_calls = 0;
  int close_calls = 0;
  std::uint32_t groups = 0;
  std::optional<Error> fail_flush_group;
  std::optional<Error> fail_flush_all;
  std::optional<Error> fail_close;
};

struct DatasetEnv {
  TempDir dir;
  DataSetKey key{"sensor", "raw"};
  // One 64 MiB block cache shared by every handle this environment makes.
  std::shared_ptr<BlockCache> cache = std::make_shared<BlockCache>(64u << 20);
  std::shared_ptr<RecordingJournal> journal = std::make_shared<RecordingJournal>();
  std::shared_ptr<DirtyQueue> dirty = std::make_shared<DirtyQueue>();
  std::shared_ptr<RecordingCloseHook> close_hook = std::make_shared<RecordingCloseHook>();

  Path base() const { return dir.path() / key.name() / key.dataset_type(); }

  // A read-only context gets neither the journal hook nor the dirty queue, so such a handle has
  // nowhere to log or queue; the cache and close hook are shared in both modes.
  DatasetContext context(bool read_only = false) const {
    DatasetContext c;
    c.block_cache = cache;
    c.journal_hook = read_only ? nullptr : journal;
    c.dirty_queue = read_only ? nullptr : dirty;
    c.close_hook = close_hook;
    c.read_only = read_only;
    return c;
  }

  // Created, identified and given the context, as the store does.
  DatasetHandle create(const DatasetOptions& options = small_options(),
                       std::uint64_t identifier = 7) const {
    // Identifier 7 is also the default of `open`, so a reopen without arguments carries the
    // identifier the create gave.
    DatasetHandle h = value_or_throw(DatasetHandle::create(key, base(), options), "create");
    install(h, identifier, context());
    return h;
  }
  DatasetHandle open(bool read_only = false, std::uint64_t identifier = 7) const {
    DatasetHandle h = value_or_throw(read_only ? DatasetHandle::open_read_only(base(), key)
                                               : DatasetHandle::open_writable(base(), key),
                                     "open");
    install(h, identifier, context(read_only));
    return h;
  }
  // The identifier is set before the context; a failure throws at once, so the context is then
  // never attached.
  static void install(DatasetHandle& h, std::uint64_t identifier, DatasetContext c) {
    ok_or_throw(h.set_identifier(identifier), "set_identifier");
    ok_or_throw(h.attach_context(std::move(c)), "attach_context");
  }
};

// Throws both when the read fails and when nothing is stored at `ts`, so a caller gets bytes or an
// exception.
inline Bytes data_at(DatasetHandle& h, std::int64_t ts) {
  auto r = value_or_throw(h.read(ts), "read");
  if (!r) throw std::runtime_error("no record at " + std::to_string(ts));
  return r->data;
}

inline DatasetInspect inspect_of(DatasetHandle& h) {
  return value_or_throw(h.inspect(), "inspect");
}

// Keeps the records' order and duplicates.
inline std::vector<std::int64_t> timestamps(const std::vector<Record>& records) {
  std::vector<std::int64_t> out;
  for (const auto& r : records) out.push_back(r.timestamp);
  return out;
}

}  // namespace kelvaran::testing
