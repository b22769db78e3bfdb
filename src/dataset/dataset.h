// One dataset directory <data_dir>/<name>/<dataset_type>/ in memory: its meta
// values, its index, its data segments, its state file, the latest written
// timestamp, the services the store hands it and, while one is open, its
// queue. Nothing reaches a Dataset except through a DatasetHandle
// (dataset/handle.h), a shared handle to the one mutex that guards it: this
// header is private to src/dataset/.
//
// Locking: every member of Dataset is guarded by the handle's mutex; the
// Dataset's own methods run with it held. While it is held the dataset may
// take, in this order of nesting, the dirty-queue mutex, the block cache lock,
// the queue's locks and, inside the journal hook, the journal's. The close
// hook and the queue's wake callbacks run after it is released, still on the
// calling thread and before the operation returns.
//
// Nothing that points into a mapping leaves the dataset: records and lengths
// are copies (the copy-once reads copy into the caller's memory), and a cursor's hot block holds
// decoded (heap) bytes weakly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache.h"
#include "dataset/change_count.h"
#include "dataset/context.h"
#include "dataset/dirty_queue.h"
#include "dataset/handle.h"
#include "dataset/hooks.h"
#include "dataset/inspect.h"
#include "dataset/key.h"
#include "dataset/meta.h"
#include "dataset/options.h"
#include "dataset/retention.h"
#include "dataset/state_file.h"
#include "dataset/walk_block.h"
#include "index/index.h"
#include "queue/notify.h"
#include "record_location.h"
#include "segment/record.h"
#include "segment/record_sink.h"
#include "segment/set.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/file.h"
#include "util/owned_mutex.h"
#include "util/second_look.h"

namespace kelvaran {

// What the write core did.
enum class WriteKind : std::uint8_t { NewRecord = 0, Corrected = 1, Rewritten = 2 };

struct WriteOutcome {
  std::int64_t timestamp = 0;
  std::uint64_t block_offset = 0;  // global block offset of the entry
  std::uint16_t slot = 0;
  WriteKind kind = WriteKind::NewRecord;

  IndexInfo entry() const { return {timestamp, block_offset, slot}; }
};

// How many cached blocks a dataset's point reads remember where they lie.
inline constexpr std::size_t kBlockHintSlots = 256;

class Dataset {
 public:
  Dataset(Dataset&&) noexcept = default;
  Dataset& operator=(Dataset&&) = delete;
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  // ---- Writes (write.cpp) ----
  Status write(std::int64_t timestamp, ByteSpan data);
  Status append(std::int64_t timestamp, ByteSpan data);
  Status delete_record(std::int64_t timestamp);
  Result<WriteOutcome> write_record(std::int64_t timestamp, ByteSpan data);
  // The expired error when `timestamp` lies below the threshold.
  Status check_write_retention(std::int64_t timestamp);
  Result<std::optional<std::int64_t>> retention_threshold_now();
  // The callbacks of the queue signalled by a new record, for the write
  // path to run after the dataset is unlocked; taken once.
  HeldWakeUps take_held_wakes() { return std::move(held_wakes_); }
  // Queues a consumer-group flush request for this dataset on the store's
  // dirty-item queue (none for a read-only store).
  void mark_queue_group_dirty(const std::string& group);

  // ---- Reads (read.cpp) ----
  Result<std::optional<Record>> read(std::int64_t timestamp);
  Result<std::optional<Record>> read_latest();
  Result<bool> read_exist(std::int64_t timestamp);
  Result<std::optional<std::uint32_t>> read_length(std::int64_t timestamp);
  Result<Bytes> query_exist(std::int64_t start, std::int64_t end);
  Result<std::vector<Record>> query_all(std::int64_t start, std::int64_t end);
  Result<std::vector<RecordLength>> query_length_all(std::int64_t start, std::int64_t end);
  Result<std::vector<IndexEntry>> index_entries_in_range(std::int64_t start, std::int64_t end);
  Result<Record> read_entry(const IndexEntry& entry);
  // Copy-once forms of read, read_latest and query_all (see
  // segment/record_sink.h): whether the record was found, how many were.
  Result<bool> read_into(std::int64_t timestamp, RecordSink sink);
  Result<bool> read_latest_into(RecordSink sink);
  Result<std::uint64_t> query_all_into(std::int64_t start, std::int64_t end, RecordSink sink);
  // An entry's record or length through a walk's block slot; nothing for a
  // filler or deleted entry (read-only, also for one deleted since the walk
  // took it). The caller touches the dataset once it has read.
  Result<std::optional<Record>> read_walk_record(const IndexEntry& entry, WalkBlock& walk);
  Result<bool> read_walk_record_into(const IndexEntry& entry, WalkBlock& walk, RecordSink sink);
  Result<std::optional<std::uint32_t>> read_walk_length(const IndexEntry& entry, WalkBlock& walk);
  // Renews the last access, as every read does.
  void note_read() { touch(); }

  // ---- The queue's read (queue_reads.cpp) ----
  // As DatasetQueueReads::next_existing_after (dataset/queue_reads.h).
  Result<std::optional<IndexHit>> next_existing_after(std::int64_t after,
                                                      std::optional<std::int64_t> threshold,
                                                      std::optional<IndexPosition> resume);

  // ---- Cursor steps (cursor.cpp) ----
  // The next entries in each direction, a run of at most `max` appended to
  // `out` (Index::first_run_in_range / last_run_in_range).
  Status next_entries_forward(std::int64_t start, std::int64_t end,
                              std::optional<IndexPosition> hint, std::size_t max,
                              std::vector<IndexHit>& out);
  Status next_entries_backward(std::int64_t start, std::int64_t end,
                               std::optional<IndexPosition> hint, std::size_t max,
                               std::vector<IndexHit>& out);
  Result<std::optional<std::int64_t>> skip_forward(std::int64_t start, std::int64_t end,
                                                   std::uint64_t n);
  Result<std::optional<std::int64_t>> skip_backward(std::int64_t start, std::int64_t end,
                                                    std::uint64_t n);

  // ---- Upkeep (upkeep.cpp) ----
  Status flush();
  Status flush_items(const std::vector<DirtyItem>& items);
  Status close_segments();
  Status close_queue();
  Result<std::uint64_t> reclaim_expired();
  Status refresh_timestamp_range();
  DatasetInspect inspect();

  // ---- State ----
  const DataSetKey& key() const { return key_; }
  const Path& base_dir() const { return base_dir_; }
  const Path& shown_dir() const { return shown_dir_; }
  const DatasetMeta& meta() const { return meta_; }
  std::uint64_t identifier() const { return identifier_; }
  std::uint64_t retention_window() const { return retention_window_; }
  std::optional<std::int64_t> latest_written() const { return latest_written_; }
  MonoTime last_access() const { return last_access_; }
  bool read_only() const { return read_only_; }
  bool closed() const { return closed_; }
  // Moves on with every change of what reads return (a write, append,
  // delete or reclaim) and with every close, idle close and read-only
  // reload: what a reader took from the dataset before is still what it
  // would read now while the count stays the same.
  std::uint64_t change_count() const { return change_count_.load(); }
  // InvalidData "dataset {}/{} is closed" once closed. Inline: every step
  // of a cursor asks.
  Status check_open() const {
    if (closed_) [[unlikely]]
      return closed_error();
    return {};
  }
  // The shared cache when a non-zero identifier lets it be used.
  BlockCache* cache_in_use() const { return identifier_ != 0 ? cache_.get() : nullptr; }

 private:
  friend class DatasetHandle;

  Dataset(DataSetKey key, Path base_dir, Path shown_dir, const DatasetMeta& meta, Index index,
          SegmentSet segments, DatasetStateFile state, std::optional<std::int64_t> latest);

  // The open steps of one handle kind (dataset_open.cpp).
  static Result<DatasetHandle> open(const Path& base_dir, const DataSetKey& key, bool read_only,
                                    const Path& shown_dir);
  void attach_context(DatasetContext context);
  void set_identifier(std::uint64_t identifier);

  void touch() { touch(mono_coarse_now()); }
  void touch(MonoTime now) { last_access_ = now; }
  void note_change() { change_count_.bump(); }
  // check_open()'s error.
  std::unexpected<Error> closed_error() const;
  Result<std::optional<std::int64_t>> skip_entries(std::int64_t start, std::int64_t end,
                                                   std::uint64_t n, bool backward);
  std::uint64_t segment_start_of(std::uint64_t offset) const {
    return offset - offset % meta_.data_segment_size;
  }
  BlockKey block_key_of(std::uint64_t offset) const {
    return {segments_.cache_id(), segment_start_of(offset), offset % meta_.data_segment_size};
  }
  // Drops the cached copy of the block of `at`, if any; none for the sentinel.
  void drop_cached_block(RecordLocation at);
  // Counts the record at `offset` invalid in its segment and, when that
  // segment is already folded into the totals, in the state file.
  Status count_invalid(std::uint64_t offset);
  // Opens the segment of the record now at `ts`, the one count_invalid will
  // need after a rewrite or delete of it: its failure then comes before the
  // index changes rather than after.
  Status open_segment_to_count(std::int64_t ts);
  // ---- Beside a live writer (read.cpp) ----
  // Runs one read of a read-only dataset until the folder's writer stands
  // behind its answer. A read that fails, or that met the writer moving what
  // it read, is read again over segments and index opened anew from the
  // files, a few times with short pauses: what stays wrong is damage. A
  // read that opened a file by its path counts only if the path still led
  // into the directory this dataset was opened from. A writable dataset
  // runs `op` once.
  template <class Op>
  auto steady_read(Op op) -> decltype(op());
  // NotFound "dataset {}/{} was dropped since it was opened" once the
  // dataset's directory is gone or is another one (dropped, re-created),
  // and from then on: a file opened by its path since may be the new
  // dataset's.
  Status check_same_directory();
  // Opens segment set, index and state file anew from the files
  // (dataset_open.cpp); the latest timestamp follows what they hold.
  Status reload_storage();
  std::uint64_t files_opened() const { return segments_.files_opened() + index_.files_opened(); }
  // The record `e` names, into `sink`. Read-only, it is read into a buffer
  // of its own first and served only when it holds the entry's timestamp,
  // so that a torn read never reaches the caller.
  Status read_entry_into(const IndexEntry& e, BlockCache* cache, HotBlock* hot, RecordSink sink);
  // read_entry_into for a point read: the shared cache, no hot block.
  Status read_point_into(const IndexEntry& e, RecordSink sink);
  // That buffer: the record `e` names, InvalidData "the record at timestamp
  // {} holds timestamp {}" when it is another one.
  Result<Record> read_checked_record(const IndexEntry& e, BlockCache* cache, HotBlock* hot);
  // Read-only: a walk's steady read of the record an entry it took names.
  // The entry may be one the writer was rewriting, so every look after the
  // first looks it up anew and reads what it finds there now: the old
  // record, the new one, or nothing once it is deleted. Both directions
  // and every walk (query_all, the cursor) read through here.
  Result<std::optional<Record>> read_taken_entry(const IndexEntry& taken, WalkBlock& walk);
  BlockCache* walk_cache(WalkBlock& walk);
  const PooledBytes* walk_block_for(const IndexEntry& entry, WalkBlock& walk);
  // The walk's block decoded ahead when it is the entry's (then pinned and
  // cached as a read would), and the decode of the block after it started.
  const PooledBytes* walk_block_ahead(const IndexEntry& entry, WalkBlock& walk);
  void start_decode_ahead(std::uint64_t block_offset, WalkBlock& walk);
  template <class Reserve, class Add>
  Status walk_range(std::int64_t start, std::int64_t end, Reserve reserve, Add add);
  Status flush_state_file();
  Status flush_item(const DirtyItem& item);

  DataSetKey key_;
  Path base_dir_;
  Path shown_dir_;
  DatasetMeta meta_;
  std::uint64_t identifier_ = 0;
  std::uint64_t retention_window_ = 0;
  Index index_;
  SegmentSet segments_;
  DatasetStateFile state_;
  std::optional<std::int64_t> latest_written_;
  MonoTime last_access_;
  std::shared_ptr<BlockCache> cache_;
  std::shared_ptr<JournalHook> journal_hook_;
  std::shared_ptr<DirtyQueue> dirty_queue_;
  std::shared_ptr<DatasetCloseHook> close_hook_;
  bool read_only_ = false;
  // Read-only: the directory the dataset was opened from (device, inode).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> directory_;
  bool directory_gone_ = false;
  std::shared_ptr<DatasetQueueInner> queue_inner_;
  std::shared_ptr<QueueNotify> queue_notify_;
  HeldWakeUps held_wakes_;
  bool closed_ = false;
  // Written with the mutex held like the rest; read without it through the
  // pointer each cursor takes at its creation (change_count.h).
  ChangeCount change_count_;
  // Where point reads last found cached blocks' bytes, by global block
  // offset, so that the next read of a block starts fetching its record
  // before the cache lookup gives it the block. A hint is only fetched
  // from, never read, and holds no share of the block: one gone stale (the
  // block evicted, its memory reused) costs a wasted fetch and nothing more.
  struct BlockHint {
    std::uint64_t block_offset = RecordLocation::sentinel().block_offset;
    std::uintptr_t bytes = 0;
  };
  std::array<BlockHint, kBlockHintSlots> block_hints_{};
};

// The index hint of point reads (Index::lookup_hint) where a read reaches
// it before it takes the dataset's mutex: each point read stores the hint
// its lookup left, with the mutex held, and the next one starts fetching
// its entry from it before it locks. The words are read without the mutex,
// so they may come from two stores; the worst that gives is a wasted fetch.
class SharedEntryHint {
 public:
  IndexSegment::DenseRun load() const {
    return {first_.load(std::memory_order_relaxed), count_.load(std::memory_order_relaxed),
            entries_.load(std::memory_order_relaxed)};
  }
  void store(const IndexSegment::DenseRun& run) {
    first_.store(run.first, std::memory_order_relaxed);
    count_.store(run.count, std::memory_order_relaxed);
    entries_.store(run.entries, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> first_{0};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uintptr_t> entries_{0};
};

struct DatasetHandle::Shared {
  explicit Shared(Dataset&& dataset) : mutex("dataset", std::in_place, std::move(dataset)) {}
  OwnedMutex<Dataset> mutex;
  // Written by point reads under the mutex, read by the next without it.
  SharedEntryHint entry_hint;
  // Copies of the dataset's, fixed for its life: the queue asks for its
  // directory while holding queue locks, so these answers take no lock.
  Path base_dir;
  Path shown_dir;
};

class DatasetHandle::Guard : public OwnedMutex<Dataset>::Guard {
 public:
  explicit Guard(OwnedMutex<Dataset>::Guard&& held) noexcept
      : OwnedMutex<Dataset>::Guard(std::move(held)) {}
};

template <class Op>
auto Dataset::steady_read(Op op) -> decltype(op()) {
  if (!read_only_) [[likely]]
    return op();
  // A writer killed mid-change is settled by the reload itself, as a reopen
  // settles it.
  SecondLooks looks;
  if (directory_gone_) KV_TRY(check_same_directory());
  for (;;) {
    const std::uint64_t opened = files_opened();
    auto result = op();
    if (files_opened() != opened) KV_TRY(check_same_directory());
    if (result || is_record_sink_refused(result.error()) || !looks.pause_before_next()) {
      return result;
    }
    KV_TRY(check_same_directory());
    // A reload that fails is tried again with the read.
    (void)reload_storage();
  }
}

template <class Op>
auto DatasetHandle::with_open_dataset(Op op) -> decltype(op(std::declval<Dataset&>())) {
  using R = decltype(op(std::declval<Dataset&>()));
  return with_dataset([&](Dataset& d) -> R {
    KV_TRY(d.check_open());
    return op(d);
  });
}

template <class Op>
auto DatasetHandle::with_dataset(Op op) const -> decltype(op(std::declval<Dataset&>())) {
  return shared_->mutex.with(op);
}

}  // namespace kelvaran
