// The store-wide journal: it owns the journal log and the journal queue,
// encodes change records and appends them, answers reads, range queries and
// the latest sequence, hands out the queue and flushes log and queue state.
// It is also the datasets' JournalHook: a journaled dataset reports each
// write, delete and append through it after making the change.
//
// A journal is writable, read-only or disabled, fixed when it is opened:
//   writable   the log under <data_dir>/.journal/logs and the queue slot
//   read-only  the log when its directory exists, else none
//   disabled   nothing; reads fail with NotFound "journal is disabled"
//
// Ownership and locking: held in a shared handle by the store, its
// background tasks and every journaled dataset's context. The log sits
// behind the log mutex ("journal log"), shared with the journal queue; the
// queue slot behind its own mutex ("journal queue"). The log mutex is held
// for one log operation and released before the slot mutex is taken; no
// path takes them the other way round. Wake-ups and callbacks run on the
// appending thread after both are released; for a journaled dataset change,
// only once the dataset's mutex is released too (JournalWakeScope).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "journal/hook.h"
#include "journal/log.h"
#include "journal/queue.h"
#include "journal/record.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/file.h"
#include "util/lock.h"

namespace kelvaran {

inline constexpr std::string_view kJournalDir = ".journal";
inline constexpr std::string_view kJournalLogsDir = "logs";

class Journal final : public JournalHook {
 public:
  enum class Mode { Writable, ReadOnly, Disabled };

  // For a writable store: the disabled journal unless `enabled`; else the
  // log opened (created when missing) under <data_dir>/.journal/logs, whose
  // error is returned.
  static Result<std::shared_ptr<Journal>> open(const Path& data_dir, bool enabled,
                                               const JournalLogOptions& options);
  // For a read-only store: the disabled journal unless `enabled`; else the
  // read-only journal, with the log when its directory exists.
  static Result<std::shared_ptr<Journal>> open_read_only(const Path& data_dir, bool enabled,
                                                         const JournalLogOptions& options);

  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() override = default;

  // Encodes and appends `record`, then wakes the journal queue. The
  // sequence it got; nullopt (nothing encoded or written) when disabled;
  // InvalidData "read-only journal cannot append records" when read-only.
  Result<std::optional<std::uint64_t>> append(const JournalRecord& record);
  // The records of a journaled dataset's creation and drop.
  Result<std::optional<std::uint64_t>> record_create_dataset(std::uint64_t identifier,
                                                             std::string_view name,
                                                             std::string_view dataset_type,
                                                             ByteSpan metadata);
  Result<std::optional<std::uint64_t>> record_drop_dataset(std::uint64_t identifier,
                                                           std::string_view name,
                                                           std::string_view dataset_type,
                                                           ByteSpan metadata);

  // The record of `sequence`, or nullopt.
  Result<std::optional<JournalEntry>> read(std::int64_t sequence);
  // The records of [start, end], ascending; the whole query runs under the
  // log mutex.
  Result<std::vector<JournalEntry>> query(std::int64_t start, std::int64_t end);
  // The last sequence appended; nullopt for an empty journal or a read-only
  // one without a log.
  Result<std::optional<std::int64_t>> latest_sequence();

  // The journal queue, built on first use and the same for every later
  // call, closed or not. InvalidData "journal queue is not available in
  // read-only store"; NotFound "journal is disabled".
  Result<JournalQueue> open_queue();
  // Closes the journal queue if one was opened: its groups' state is
  // flushed and its waiting polls wake with QueueClosed. The store does this
  // when it is released, so that no poll waits on a store that is gone and
  // no group state is written without the directory lock.
  Status close_queue();

  // The log's changed segments, then every journal-queue group's state.
  // Every part is flushed even when one fails; the first failure is
  // returned. Nothing to do when read-only or disabled.
  Status flush();

  // JournalHook: a Write, Delete or Append record, appended.
  Status on_write(std::uint64_t dataset_identifier, const IndexInfo& entry) override;
  Status on_delete(std::uint64_t dataset_identifier, const IndexInfo& entry) override;
  Status on_append(std::uint64_t dataset_identifier, const IndexInfo& entry,
                   std::uint32_t previous_length, std::uint32_t appended_length) override;

  Mode mode() const { return mode_; }
  // <data_dir>/.journal/logs
  static Path logs_dir(const Path& data_dir);

 private:
  friend class JournalTestPeer;
  struct Private {};

 public:
  // For make_shared; use open() or open_read_only().
  Journal(Private, Mode mode, Path queue_dir, SharedJournalLog log)
      : mode_(mode), queue_dir_(std::move(queue_dir)), log_(std::move(log)) {}

 private:
  // The hook's records, encoded without allocating.
  Result<std::optional<std::uint64_t>> append_index_record(JournalRecordKind kind,
                                                           std::uint64_t identifier,
                                                           const IndexInfo& entry,
                                                           const AppendInfo* append);
  // Appends encoded bytes of a writable journal and signals the queue.
  Result<std::optional<std::uint64_t>> append_encoded(ByteSpan encoded);
  // The log to read, or nullptr for a read-only journal without one; the
  // disabled journal's error.
  Result<Mutex<JournalLog>*> readable_log();
  // Runs one read of a read-only journal until the writer beside it stands
  // behind the answer: a failed read is read again over the log opened
  // anew, a few times with short pauses; what stays wrong is damage. A
  // writable journal runs `op` once.
  template <class Op>
  auto steady_read(JournalLog& log, Op op) -> decltype(op(log));

  const Mode mode_;
  const Path queue_dir_;
  // Null when disabled, and when read-only without a log directory.
  const SharedJournalLog log_;
  // Empty until the first open_queue(), then never emptied.
  Mutex<std::optional<JournalQueue>> slot_{"journal queue"};
  // Read-only: where the log is opened from again (steady_read).
  Path reopen_dir_;
  JournalLogOptions reopen_options_;
};

}  // namespace kelvaran
