/*
 * Implements the store-wide journal over a mutex-guarded JournalLog that it shares with the
 * journal queue. open and open_read_only fix the mode. A write is encoded, appended under the log
 * mutex, and then the queue's notifier is fetched under the slot mutex and woken with neither lock
 * held. Reads go through readable_log, and a read-only journal's reads also go through
 * steady_read, which retries them over a freshly opened log. The queue slot is filled by the first
 * open_queue and used again by append_encoded, flush and close_queue.
 */
#include "journal/journal.h"

#include <optional>
#include <string>
#include <utility>

#include "journal/group_sequences.h"
#include "util/second_look.h"

namespace kelvaran {

namespace {

constexpr std::string_view kLogLock = "journal log";

// Returned by every read and by open_queue when the journal is disabled.
Error disabled_error() { return Error::make(ErrorKind::NotFound, "journal is disabled"); }

}  // namespace

Path Journal::logs_dir(const Path& data_dir) {
  // For example, a data_dir of /srv/d gives /srv/d/.journal/logs.
  return data_dir / Path(kJournalDir) / Path(kJournalLogsDir);
}

Result<std::shared_ptr<Journal>> Journal::open(const Path& data_dir, bool enabled,
                                               const JournalLogOptions& options) {
  // A disabled journal gets no log, no queue directory and no reopen settings.
  if (!enabled) return std::make_shared<Journal>(Private{}, Mode::Disabled, Path(), nullptr);
  const Path dir = logs_dir(data_dir);
  KV_ASSIGN(JournalLog log, JournalLog::open(dir, options));
  // The groups' state files may have reached the disk ahead of the log, or
  // recovery may have cut records they saw: the log goes on above them.
  KV_ASSIGN(const std::optional<std::int64_t> seen,
            highest_group_sequence(dir / Path(kJournalQueueDir)));
  // continue_above ignores a seen sequence below the log's next one, so only groups ahead of the
  // log move it: with next 10 and seen 14, the log continues at 15.
  if (seen) log.continue_above(*seen);
  // The queue directory sits under the logs directory, beside the segments.
  return std::make_shared<Journal>(
      Private{}, Mode::Writable, dir / Path(kJournalQueueDir),
      std::make_shared<Mutex<JournalLog>>(kLogLock, std::in_place, std::move(log)));
}

Result<std::shared_ptr<Journal>> Journal::open_read_only(const Path& data_dir, bool enabled,
                                                         const JournalLogOptions& options) {
  if (!enabled) return std::make_shared<Journal>(Private{}, Mode::Disabled, Path(), nullptr);
  // Beside a writer, a segment may be caught while it is being created:
  // opened again after a pause, what stays wrong is damage.
  Result<std::optional<JournalLog>> log = JournalLog::open_read_only(logs_dir(data_dir), options);
  // Only a failed open is retried: a missing log directory is a success with no log, so it is not
  // waited for.
  SecondLooks looks;
  while (!log && looks.pause_before_next()) {
    log = JournalLog::open_read_only(logs_dir(data_dir), options);
  }
  // If the open still fails after the last pause, the error is returned.
  if (!log) return fail(std::move(log).error());
  SharedJournalLog shared;
  // With no log directory, shared stays null, and readable_log reports that as a journal without a
  // log.
  if (*log) shared = std::make_shared<Mutex<JournalLog>>(kLogLock, std::in_place, std::move(**log));
  auto journal = std::make_shared<Journal>(Private{}, Mode::ReadOnly, Path(), std::move(shared));
  // steady_read opens the log again from these.
  journal->reopen_dir_ = logs_dir(data_dir);
  journal->reopen_options_ = options;
  return journal;
}

template <class Op>
auto Journal::steady_read(JournalLog& log, Op op) -> decltype(op(log)) {
  // A writable journal reaches this point with nothing to wait for, so op runs exactly once.
  if (mode_ != Mode::ReadOnly) return op(log);
  SecondLooks looks;
  for (;;) {
    auto result = op(log);
    // A success returns at once; a failure after the last pause is returned as it is.
    if (result || !looks.pause_before_next()) return result;
    // A log that cannot be opened now is tried again with the read.
    Result<std::optional<JournalLog>> fresh =
        JournalLog::open_read_only(reopen_dir_, reopen_options_);
    // A reopen that fails or finds no log leaves the current log in place, and the read is simply
    // repeated. The replacement happens under the caller's lock, so later readers see the new log
    // too.
    if (fresh && *fresh) log = std::move(**fresh);
  }
}

Result<std::optional<std::uint64_t>> Journal::append(const JournalRecord& record) {
  if (mode_ == Mode::ReadOnly) return fail_invalid("read-only journal cannot append records");
  // A disabled journal returns before encoding, so a disabled journal costs no encoding.
  if (mode_ == Mode::Disabled) return std::optional<std::uint64_t>();
  // Encoded before any lock is taken.
  KV_ASSIGN(const Bytes encoded, JournalRecord::encode(record));
  return append_encoded(encoded);
}

Result<std::optional<std::uint64_t>> Journal::append_index_record(JournalRecordKind kind,
                                                                  std::uint64_t identifier,
                                                                  const IndexInfo& entry,
                                                                  const AppendInfo* append) {
  if (mode_ == Mode::ReadOnly) return fail_invalid("read-only journal cannot append records");
  if (mode_ == Mode::Disabled) return std::optional<std::uint64_t>();
  KV_ASSIGN(const IndexRecordBytes encoded,
            IndexRecordBytes::encode(kind, identifier, entry, append));
  return append_encoded(encoded.bytes());
}

Result<std::optional<std::uint64_t>> Journal::append_encoded(ByteSpan encoded) {
  std::uint64_t sequence = 0;
  {
    // If taking the lock fails, the error returns before anything is appended.
    KV_ASSIGN(auto log, log_->lock());
    KV_ASSIGN(sequence, log->append(encoded));
  }
  // The log mutex is released before the slot is taken. The record stays
  // appended under its sequence whatever happens from here.
  std::shared_ptr<QueueNotify> notify;
  {
    KV_ASSIGN(auto slot, slot_.lock());
    // With no queue opened yet, there is no one to wake.
    if (slot->has_value()) notify = (*slot)->notify();
  }
  // Pollers are woken and callbacks run with none of the journal's locks
  // held, so a callback that reads the journal does not deadlock; inside a
  // dataset's write, only once that dataset is unlocked.
  if (notify) {
    wake_after_change([&] {
      // Inside a JournalWakeScope, defer keeps the notifier until the dataset is unlocked; when it
      // returns false, the wake happens here.
      if (!JournalWakeScope::defer(notify)) notify_data(*notify);
    });
  }
  return std::optional<std::uint64_t>(sequence);
}

Result<std::optional<std::uint64_t>> Journal::record_create_dataset(std::uint64_t identifier,
                                                                    std::string_view name,
                                                                    std::string_view dataset_type,
                                                                    ByteSpan metadata) {
  return append(JournalRecord::new_create_dataset(identifier, std::string(name),
                                                  std::string(dataset_type),
                                                  Bytes(metadata.begin(), metadata.end())));
}

Result<std::optional<std::uint64_t>> Journal::record_drop_dataset(std::uint64_t identifier,
                                                                  std::string_view name,
                                                                  std::string_view dataset_type,
                                                                  ByteSpan metadata) {
  return append(JournalRecord::new_drop_dataset(identifier, std::string(name),
                                                std::string(dataset_type),
                                                Bytes(metadata.begin(), metadata.end())));
}

Result<Mutex<JournalLog>*> Journal::readable_log() {
  if (mode_ == Mode::Disabled) return fail(disabled_error());
  return log_.get();
}

Result<std::optional<JournalEntry>> Journal::read(std::int64_t sequence) {
  KV_ASSIGN(Mutex<JournalLog> * shared, readable_log());
  // A read-only journal without a log has no records, which is not an error.
  if (shared == nullptr) return std::optional<JournalEntry>();
  KV_ASSIGN(auto log, shared->lock());
  // steady_read runs while this lock is held, so a reopened log replaces the one every later
  // holder sees.
  return steady_read(*log, [&](JournalLog& l) { return l.read(sequence); });
}

Result<std::vector<JournalEntry>> Journal::query(std::int64_t start, std::int64_t end) {
  KV_ASSIGN(Mutex<JournalLog> * shared, readable_log());
  if (shared == nullptr) return std::vector<JournalEntry>();
  KV_ASSIGN(auto log, shared->lock());
  return steady_read(*log, [&](JournalLog& l) { return l.query(start, end); });
}

Result<std::optional<std::int64_t>> Journal::latest_sequence() {
  KV_ASSIGN(Mutex<JournalLog> * shared, readable_log());
  if (shared == nullptr) return std::optional<std::int64_t>();
  KV_ASSIGN(auto log, shared->lock());
  // next_sequence is one past the last sequence handed out, so 1 means nothing was appended; a
  // next of 8 gives 7.
  const std::uint64_t next = log->next_sequence();
  if (next <= 1) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(static_cast<std::int64_t>(next - 1));
}

Result<JournalQueue> Journal::open_queue() {
  if (mode_ == Mode::ReadOnly) {
    return fail_invalid("journal queue is not available in read-only store");
  }
  if (mode_ == Mode::Disabled) return fail(disabled_error());
  KV_ASSIGN(auto slot, slot_.lock());
  // The queue is built once from the queue directory and the shared log. Every call returns the
  // stored queue by value.
  if (!slot->has_value()) slot->emplace(queue_dir_, log_);
  return **slot;
}

Status Journal::close_queue() {
  KV_ASSIGN(auto slot, slot_.lock());
  // If no queue was ever opened, there is nothing to close.
  if (!slot->has_value()) return {};
  return (*slot)->close();
}

Status Journal::flush() {
  // Read-only and disabled journals keep no dirty state to write.
  if (mode_ != Mode::Writable) return {};
  Status first = [&]() -> Status {
    KV_ASSIGN(auto log, log_->lock());
    return log->flush();
  }();
  // The queue is flushed even when the log flush has failed.
  Status queue = [&]() -> Status {
    KV_ASSIGN(auto slot, slot_.lock());
    if (!slot->has_value()) return {};
    return (*slot)->flush();
  }();
  // A successful Status converts to true. The log's failure therefore takes precedence, and the
  // queue's error is returned only when the log flushed cleanly.
  if (first) return queue;
  return first;
}

Status Journal::on_write(std::uint64_t dataset_identifier, const IndexInfo& entry) {
  KV_TRY(append_index_record(JournalRecordKind::Write, dataset_identifier, entry, nullptr));
  return {};
}

Status Journal::on_delete(std::uint64_t dataset_identifier, const IndexInfo& entry) {
  KV_TRY(append_index_record(JournalRecordKind::Delete, dataset_identifier, entry, nullptr));
  return {};
}

Status Journal::on_append(std::uint64_t dataset_identifier, const IndexInfo& entry,
                          std::uint32_t previous_length, std::uint32_t appended_length) {
  // AppendInfo carries the length before the append and the length added, and is encoded with the
  // index entry.
  const AppendInfo append{previous_length, appended_length};
  KV_TRY(append_index_record(JournalRecordKind::Append, dataset_identifier, entry, &append));
  return {};
}

}  // namespace kelvaran
