// One dataset directory <data_dir>/<name>/<dataset_type>/ in memory: its meta
// values, its index, its data segments, its state file, the latest written
// timestamp, the services the store hands it and, while one is open, its
// queue. Nothing reaches a Dataset except through a DatasetHandle, a shared
// handle to the one mutex that guards it.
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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache.h"
#include "dataset/dirty_queue.h"
#include "dataset/hooks.h"
#include "dataset/key.h"
#include "dataset/meta.h"
#include "dataset/options.h"
#include "dataset/owned_mutex.h"
#include "dataset/retention.h"
#include "dataset/state_file.h"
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
#include "util/second_look.h"

namespace kelvaran {

class DatasetHandle;
class DatasetQueue;
class QueryCursor;

// The services the store hands a dataset after creating or opening it.
struct DatasetContext {
  std::shared_ptr<BlockCache> block_cache;
  // Absent for a read-only store, one without a journal, or a dataset
  // whose enable_journal is 0.
  std::shared_ptr<JournalHook> journal_hook;
  // Absent for a read-only store.
  std::shared_ptr<DirtyQueue> dirty_queue;
  std::shared_ptr<DatasetCloseHook> close_hook;
  bool read_only = false;
};

// What the write core did.
enum class WriteKind : std::uint8_t { NewRecord = 0, Corrected = 1, Rewritten = 2 };

struct WriteOutcome {
  std::int64_t timestamp = 0;
  std::uint64_t block_offset = 0;  // global block offset of the entry
  std::uint16_t slot = 0;
  WriteKind kind = WriteKind::NewRecord;

  IndexInfo entry() const { return {timestamp, block_offset, slot}; }
};

struct DatasetInspect {
  // Configuration.
  std::string name;
  std::string dataset_type;
  std::string base_dir;
  std::uint64_t identifier = 0;
  std::uint64_t data_segment_size = 0;
  std::uint64_t index_segment_size = 0;
  std::uint64_t initial_data_segment_size = 0;
  std::uint64_t initial_index_segment_size = 0;
  std::uint64_t retention_window = 0;
  std::uint64_t timestamp_units_per_second = 0;
  std::int64_t create_time = 0;
  std::uint8_t compress_level = 0;
  std::uint8_t compress_type = 0;
  std::uint8_t index_continuous = 0;
  bool enable_journal = false;
  // Runtime state.
  std::optional<std::int64_t> latest_written_timestamp;
  std::optional<std::int64_t> min_timestamp;
  std::optional<std::int64_t> max_timestamp;
  std::optional<std::int64_t> base_timestamp;
  std::uint64_t total_record_count = 0;
  std::uint64_t total_data_size = 0;
  std::uint64_t total_uncompressed_size = 0;
  std::uint64_t total_invalid_record_count = 0;
  std::uint32_t open_data_segments = 0;
  std::uint32_t data_segments = 0;
  std::uint32_t open_index_segments = 0;
  std::uint32_t index_segments = 0;
  std::uint32_t pending_index_entries = 0;
  std::uint32_t queue_consumer_groups = 0;
  bool read_only = false;
  bool has_block_cache = false;
  bool has_journal = false;
  bool has_queue = false;
};

// A range read's memory of the sealed block it decoded last. With the shared
// cache in use the block lives there and the slot holds it weakly; without
// it a one-block cache private to the walk keeps it alive, so that a walk
// decodes every sealed block once either way. While one call under the
// dataset's mutex reads a run of entries, the block in use is also pinned
// (held strongly, with the global offset it was found at), so that entries
// of one block cost no weak-handle upgrade; release_pin() lets go of it
// before the mutex is released. Owned by one walk; no locking.
struct WalkBlock {
  HotBlock hot;
  std::unique_ptr<BlockCache> keeper;
  std::uint64_t pinned_offset = 0;
  DecodedBlock pinned;

  void release_pin() { pinned.reset(); }
};

class Dataset {
 public:
  static constexpr std::string_view kMetaFileName = "meta";
  static constexpr std::string_view kQueueDirName = "queue";

  // `base_dir` is the directory every file operation uses; `shown_dir`,
  // when given, is how callers and messages see it: built from the text the
  // caller gave, where `base_dir` may be that made absolute.
  //
  // AlreadyExists when `base_dir` holds a meta file, or segment files that
  // a lost meta file left behind: a create there would reuse or truncate an
  // older dataset's data.
  static Status check_can_create(const Path& base_dir, const Path& shown_dir = {});
  // Creates the dataset directory's files; refused as check_can_create says.
  static Result<DatasetHandle> create(const DataSetKey& key, const Path& base_dir,
                                      const DatasetOptions& options, const Path& shown_dir = {});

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
  // The queue signalled by the last new record, for its callbacks to run
  // after the dataset is unlocked; taken once.
  std::shared_ptr<QueueNotify> take_pending_wake() { return std::move(pending_wake_); }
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
  // filler or deleted entry. The caller touches the dataset once it has read.
  Result<std::optional<Record>> read_walk_record(const IndexEntry& entry, WalkBlock& walk);
  Result<bool> read_walk_record_into(const IndexEntry& entry, WalkBlock& walk, RecordSink sink);
  Result<std::optional<std::uint32_t>> read_walk_length(const IndexEntry& entry, WalkBlock& walk);
  // Renews the last access, as every read does.
  void note_read() { touch(); }

  // ---- The queue's read (queue_read.cpp) ----
  // The first entry above `after` that holds a record (not a deleted or
  // filler entry), at or above `threshold` when there is one. `resume`, the
  // position of the entry at `after` when the caller knows it, lets the
  // search start beside it instead of in the index: an entry keeps its
  // position for as long as its segment exists.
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
  // delete or reclaim): what a reader took from the dataset before is
  // still what it would read now while the count stays the same.
  std::uint64_t change_count() const { return change_count_; }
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

  void touch() { last_access_ = mono_coarse_now(); }
  void note_change() { ++change_count_; }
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
  void drop_cached_block(std::uint64_t offset);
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
  BlockCache* walk_cache(WalkBlock& walk);
  const Bytes* walk_block_for(const IndexEntry& entry, WalkBlock& walk);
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
  std::shared_ptr<QueueNotify> pending_wake_;
  bool closed_ = false;
  std::uint64_t change_count_ = 0;
};

// Shared, reference-counted handle to one mutex-guarded Dataset; copies share
// it, and the Dataset (with its open files) goes with the last copy. Every
// operation that returns a result locks the mutex for its whole duration:
// "dataset mutex poisoned" when a holder failed by an internal fault, and an
// error too (never a hang) when the calling thread already holds it. The
// getters answer a fallback value instead.
class DatasetHandle {
 public:
  // `shown_dir` as for Dataset::create.
  static Result<DatasetHandle> open_writable(const Path& base_dir, const DataSetKey& key,
                                             const Path& shown_dir = {});
  static Result<DatasetHandle> open_read_only(const Path& base_dir, const DataSetKey& key,
                                              const Path& shown_dir = {});

  Status set_identifier(std::uint64_t identifier);
  Status attach_context(DatasetContext context);

  // Writes.
  Status write(std::int64_t timestamp, ByteSpan data);
  Status write_now(ByteSpan data);
  Status append(std::int64_t timestamp, ByteSpan data);
  Status append_now(ByteSpan data);
  // The queue's push: writes at the latest written timestamp + 1 (1 on an
  // empty dataset) and returns it.
  Result<std::int64_t> write_next(ByteSpan data);
  Status delete_record(std::int64_t timestamp);

  // Reads.
  Result<std::optional<Record>> read(std::int64_t timestamp);
  Result<std::optional<Record>> read_latest();
  Result<bool> read_exist(std::int64_t timestamp);
  Result<std::optional<std::uint32_t>> read_length(std::int64_t timestamp);
  Result<Bytes> query_exist(std::int64_t start, std::int64_t end);
  Result<std::vector<Record>> query_all(std::int64_t start, std::int64_t end);
  Result<std::vector<RecordLength>> query_length_all(std::int64_t start, std::int64_t end);
  Result<std::vector<IndexEntry>> index_entries_in_range(std::int64_t start, std::int64_t end);
  Result<Record> read_entry(const IndexEntry& entry);
  Result<QueryCursor> query(std::int64_t start, std::int64_t end);
  // Copy-once reads: each record's data is copied once, straight into what
  // `sink` gives, which runs with this dataset's mutex held and must only
  // allocate (segment/record_sink.h). Found or not / how many; a sink that
  // gives nothing stops the read with record_sink_refused().
  Result<bool> read_into(std::int64_t timestamp, RecordSink sink);
  Result<bool> read_latest_into(RecordSink sink);
  Result<std::uint64_t> query_all_into(std::int64_t start, std::int64_t end, RecordSink sink);

  // Upkeep.
  Status flush();
  Status flush_items(const std::vector<DirtyItem>& items);
  Status close();
  Status close_idle();
  Result<std::uint64_t> reclaim_expired();
  Result<DatasetInspect> inspect();

  // Queue attachment. open_queue (dataset_queue/dataset_queue.cpp) builds the
  // dataset's queue and attaches its inner state and wake-up state through
  // attach_queue: refused for a read-only dataset ("read-only dataset cannot
  // open queue"), a closed one, and one with a queue already attached
  // (QueueAlreadyOpen "queue already open for dataset {}", the name). The
  // queue directory is created (with its parents) before the attachment; a
  // failure there is Io and attaches nothing.
  Result<DatasetQueue> open_queue();
  Status attach_queue(std::shared_ptr<DatasetQueueInner> inner,
                      std::shared_ptr<QueueNotify> notify);
  // Detaches whatever queue is attached and closes its groups.
  Status close_queue();
  // The same, but only while `inner` is the queue attached: a queue object
  // left over from an earlier open never detaches a newer queue.
  Status close_queue_of(const DatasetQueueInner& inner);
  Status mark_queue_group_dirty(const std::string& group);

  // Runs `op(Dataset&)` on the open dataset with its mutex held and returns
  // its result ("dataset {}/{} is closed" when closed): how the handle's own
  // operations reach the dataset. The queue uses it too: its delivery reads
  // the dataset and records the delivery under its own group lock as one
  // step, and the dataset's mutex is always taken before the queue's locks.
  // `op` must not call back into this handle.
  template <class Op>
  auto with_open_dataset(Op op) -> decltype(op(std::declval<Dataset&>()));

  // Getters; no closed check.
  Path queue_dir() const;
  Path base_dir() const;                                 // empty when poisoned
  Path shown_dir() const;                                // empty when poisoned
  std::optional<std::int64_t> latest_timestamp() const;  // absent when poisoned
  std::uint64_t identifier() const;                      // 0 when poisoned
  bool enable_journal() const;                           // false when poisoned
  std::uint64_t retention_window() const;                // 0 when poisoned
  MonoTime last_access() const;                          // now when poisoned

  // Whether two handles share one dataset.
  friend bool operator==(const DatasetHandle& a, const DatasetHandle& b) {
    return a.shared_ == b.shared_;
  }
  // The same for every handle of one dataset and distinct between datasets
  // alive at the same time: a key for bookkeeping kept beside the handles.
  const void* identity() const { return shared_.get(); }

 private:
  friend class Dataset;
  friend class QueryCursor;

  struct Shared {
    explicit Shared(Dataset&& dataset) : mutex(std::in_place, std::move(dataset)) {}
    OwnedMutex<Dataset> mutex;
    // Copies of the dataset's, fixed for its life: the queue asks for its
    // directory while holding queue locks, so these answers take no lock.
    Path base_dir;
    Path shown_dir;
  };
  using Guard = OwnedMutex<Dataset>::Guard;
  static constexpr std::string_view kLockName = "dataset";

  explicit DatasetHandle(Dataset&& dataset);

  Result<Guard> lock() const;
  // lock() for the span of one call: runs `op(Dataset&)` with the mutex held
  // and returns its result. The scoped lock costs less than a Guard
  // (OwnedMutex::with), which the per-record paths feel.
  template <class Op>
  auto with_dataset(Op op) const -> decltype(op(std::declval<Dataset&>()));
  // Runs `op` on the open dataset, then, after unlocking, the wake callbacks
  // of a queue that a new record signalled.
  template <class Op>
  auto write_op(Op op) -> decltype(op(std::declval<Dataset&>()));

  std::shared_ptr<Shared> shared_;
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
  return shared_->mutex.with(kLockName, op);
}

}  // namespace kelvaran
