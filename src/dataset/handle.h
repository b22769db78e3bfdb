// The handle to one dataset: everything outside src/dataset/ reaches a
// dataset through it. The dataset itself (dataset/dataset.h) is private to
// src/dataset/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataset/context.h"
#include "dataset/dirty_queue.h"
#include "dataset/inspect.h"
#include "dataset/key.h"
#include "dataset/options.h"
#include "index/segment.h"
#include "record_location.h"
#include "segment/record_sink.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/file.h"
#include "util/function_ref.h"

namespace kelvaran {

class Dataset;
class DatasetQueue;
class DatasetQueueInner;
class DatasetQueueReads;
class QueryCursor;
class QueueNotify;

// Shared, reference-counted handle to one mutex-guarded Dataset; copies share
// it, and the Dataset (with its open files) goes with the last copy. Every
// operation that returns a result locks the mutex for its whole duration:
// "dataset mutex poisoned" when a holder failed by an internal fault, and an
// error too (never a hang) when the calling thread already holds it. The
// getters answer a fallback value instead.
class DatasetHandle {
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
  // `shown_dir` as for create.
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

  // Runs `op` with the dataset's reads that the queue's delivery makes
  // (dataset/queue_reads.h), on the open dataset with its mutex held, and
  // returns its result ("dataset {}/{} is closed" when closed): the delivery
  // reads the dataset and records the delivery under its own group lock as
  // one step, and the dataset's mutex is always taken before the queue's
  // locks. `op` must not call back into this handle.
  Result<std::optional<Record>> with_queue_reads(
      FunctionRef<Result<std::optional<Record>>(DatasetQueueReads&)> op);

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

  // The mutex-guarded dataset and what the handle answers without it
  // (dataset/dataset.h).
  struct Shared;
  // The mutex's guard (dataset/dataset.h).
  class Guard;

  explicit DatasetHandle(Dataset&& dataset);

  Result<Guard> lock() const;
  // Runs `op(Dataset&)` on the open dataset with its mutex held and returns
  // its result ("dataset {}/{} is closed" when closed): how the handle's own
  // operations reach the dataset. `op` must not call back into this handle.
  template <class Op>
  auto with_open_dataset(Op op) -> decltype(op(std::declval<Dataset&>()));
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

}  // namespace kelvaran
