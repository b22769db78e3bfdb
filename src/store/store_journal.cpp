/*
 * Wraps a Journal for the store's use. open chooses read-only or writable mode, and keeps the
 * directory lock share only while the journal can append. check_create and check_drop validate a
 * record before the dataset changes, and record_create and record_drop then append it.
 * last_kind_of walks the log from its newest sequence back to 1 in fixed windows and returns the
 * kind of the first record that matches.
 */
#include "store/store_journal.h"

#include <algorithm>
#include <utility>

namespace kelvaran {

namespace {

// Records read per query while reading the log backwards.
constexpr std::int64_t kBackwardReadWindow = 256;

}  // namespace

Result<std::shared_ptr<StoreJournal>> StoreJournal::open(
    const Path& root, const StoreConfig& config, bool read_only,
    std::shared_ptr<const FileLock> lock_share) {
  const JournalLogOptions options{.max_segment_size = config.data_segment_size,
                                  .initial_segment_size = config.initial_data_segment_size,
                                  .compress_level = config.compress_level,
                                  .compress_type = config.compress_type};
  if (read_only) {
    KV_ASSIGN(std::shared_ptr<Journal> journal,
              Journal::open_read_only(root, config.enable_journal, options));
    // A read-only journal never appends, so it holds no share of the lock.
    return std::shared_ptr<StoreJournal>(new StoreJournal(std::move(journal), nullptr));
  }
  KV_ASSIGN(std::shared_ptr<Journal> journal, Journal::open(root, config.enable_journal, options));
  // Only a journal that can append needs to keep other writers out.
  if (journal->mode() != Journal::Mode::Writable) lock_share.reset();
  return std::shared_ptr<StoreJournal>(new StoreJournal(std::move(journal), std::move(lock_share)));
}

std::shared_ptr<JournalHook> StoreJournal::hook() const {
  if (journal_->mode() != Journal::Mode::Writable) return nullptr;
  return journal_;
}

Status StoreJournal::check_create(std::uint64_t identifier, const DataSetKey& key,
                                  std::size_t meta_len) const {
  // Create and drop records are validated by the same rule.
  return JournalRecord::validate(identifier, key.name(), key.dataset_type(), meta_len);
}

Status StoreJournal::check_drop(std::uint64_t identifier, const DataSetKey& key,
                                std::size_t meta_len) const {
  return JournalRecord::validate(identifier, key.name(), key.dataset_type(), meta_len);
}

Status StoreJournal::record_create(std::uint64_t identifier, const DataSetKey& key,
                                   ByteSpan meta_payload) {
  KV_TRY(journal_->record_create_dataset(identifier, key.name(), key.dataset_type(), meta_payload));
  return {};
}

Status StoreJournal::record_drop(std::uint64_t identifier, const DataSetKey& key,
                                 ByteSpan meta_payload) {
  KV_TRY(journal_->record_drop_dataset(identifier, key.name(), key.dataset_type(), meta_payload));
  return {};
}

Result<std::optional<JournalRecordKind>> StoreJournal::last_kind_of(std::uint64_t identifier) {
  // Returning early here means a disabled journal is never queried.
  if (!enabled()) return std::nullopt;
  KV_ASSIGN(const std::optional<std::int64_t> latest, journal_->latest_sequence());
  // An empty log gives 0, so the loop never runs. With latest 600, the windows are [345,600], then
  // [89,344], then [1,88]; after that, end becomes -168 and the loop stops.
  for (std::int64_t end = latest.value_or(0); end >= 1; end -= kBackwardReadWindow) {
    const std::int64_t start = std::max<std::int64_t>(1, end - kBackwardReadWindow + 1);
    KV_ASSIGN(const std::vector<JournalEntry> entries, journal_->query(start, end));
    // The windows run from newer to older, and each window is read in reverse. So the first record
    // that matches is the latest one for `identifier`.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      Result<JournalRecord> record = JournalRecord::decode(it->data);
      if (record && record->identifier == identifier) return record->kind;
    }
  }
  return std::nullopt;
}

}  // namespace kelvaran
