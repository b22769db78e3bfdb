// The store journal as the store uses it: opened with the store, handed to
// datasets as their journal hook, told of dataset creation and drops, read
// through by the store's journal pass-through, and flushed by the
// background flush and when the store closes. Everything the store does
// with the journal goes through this one class.
//
// Ownership: shared by the store and its background flush. The Journal
// inside is shared further: a journaled dataset's context holds it as its
// hook. A writable journal holds a share of the directory lock, so that no
// other writer can open the directory while the store's journal can still
// append; a dataset that outlives the store keeps its own share until it is
// closed (see store/close_hook.h), and a closed dataset cannot append.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dataset/hooks.h"
#include "dataset/key.h"
#include "journal/journal.h"
#include "journal/record.h"
#include "store/config.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/file.h"
#include "util/file_lock.h"

namespace kelvaran {

class StoreJournal {
 public:
  // Opens <root>/.journal writable (holding `lock_share`) or read-only; a
  // disabled journal when `config.enable_journal` is false. The log's
  // segment sizes and codec are the configuration's data-segment values.
  static Result<std::shared_ptr<StoreJournal>> open(const Path& root, const StoreConfig& config,
                                                    bool read_only,
                                                    std::shared_ptr<const FileLock> lock_share);

  StoreJournal(const StoreJournal&) = delete;
  StoreJournal& operator=(const StoreJournal&) = delete;

  // Whether the journal is enabled at all (writable or read-only).
  bool enabled() const { return journal_->mode() != Journal::Mode::Disabled; }
  // The hook for a dataset whose journal flag is set; null when the journal
  // records nothing (disabled or read-only).
  std::shared_ptr<JournalHook> hook() const;
  const std::shared_ptr<Journal>& journal() const { return journal_; }
  Status flush() { return journal_->flush(); }

  // The checks made before a dataset is created or dropped, so that a record
  // that could not be written stops the change before it is made.
  Status check_create(std::uint64_t identifier, const DataSetKey& key, std::size_t meta_len) const;
  Status check_drop(std::uint64_t identifier, const DataSetKey& key, std::size_t meta_len) const;
  Status record_create(std::uint64_t identifier, const DataSetKey& key, ByteSpan meta_payload);
  Status record_drop(std::uint64_t identifier, const DataSetKey& key, ByteSpan meta_payload);
  // The kind of the last record of dataset `identifier`, read back from the
  // end of the log; nullopt when the journal holds none or is disabled.
  // Records that do not decode are passed over. Reads every record after
  // that one: for the rare drop that has to be checked after a crash.
  Result<std::optional<JournalRecordKind>> last_kind_of(std::uint64_t identifier);

  // Reads, passed through unchanged (a disabled journal reports its own
  // error).
  Result<std::optional<JournalEntry>> read(std::int64_t sequence) {
    return journal_->read(sequence);
  }
  Result<std::vector<JournalEntry>> query(std::int64_t start, std::int64_t end) {
    return journal_->query(start, end);
  }
  Result<std::optional<std::int64_t>> latest_sequence() { return journal_->latest_sequence(); }
  Result<JournalQueue> open_queue() { return journal_->open_queue(); }
  Status close_queue() { return journal_->close_queue(); }

 private:
  StoreJournal(std::shared_ptr<Journal> journal, std::shared_ptr<const FileLock> lock_share)
      : journal_(std::move(journal)), lock_share_(std::move(lock_share)) {}

  const std::shared_ptr<Journal> journal_;  // never null
  // Null unless the journal is writable.
  const std::shared_ptr<const FileLock> lock_share_;
};

}  // namespace kelvaran
