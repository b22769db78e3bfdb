// Creating, opening, inspecting and dropping datasets, and their
// identifiers.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dataset/meta.h"
#include "store/close_hook.h"
#include "store/decimal_file.h"
#include "store/store.h"
#include "util/dir_tree.h"
#include "util/log.h"
#include "util/second_look.h"
#include "util/test_hook.h"

namespace kelvaran {

namespace {

// The early record check stands for a meta payload that is read only after
// the dataset exists; every payload is far below the record limit.
constexpr std::size_t kCreateRecordMetaLen = 82;

Error read_only_refusal(std::string_view what) {
  return Error::invalid_data("read-only store cannot {}", what);
}

Result<DataSetKey> checked_key(std::string_view name, std::string_view dataset_type) {
  KV_TRY(validate_dataset_key(name, dataset_type));
  return DataSetKey(std::string(name), std::string(dataset_type));
}

bool is_reserved(std::string_view name, std::string_view dataset_type) {
  return name == kJournalKeyName && dataset_type == kJournalKeyType;
}

// Whether stat finds the file; a failure to ask counts as absent.
bool file_present(const Path& path) {
  Result<std::optional<FileStat>> st = stat_path(path);
  return st && st->has_value();
}

}  // namespace

Status Store::check_max_identifier(const DataSetKey& key, std::uint64_t identifier) {
  if (identifier <= max_identifier_) return {};
  if (read_only_) {
    // A writer may have created datasets since this store read the file.
    KV_ASSIGN(const std::uint64_t on_disk, read_max_identifier(root_));
    if (on_disk > max_identifier_) max_identifier_ = on_disk;
    if (identifier <= max_identifier_) return {};
  }
  return fail_invalid("dataset {} identifier {} exceeds authoritative max_identifier {}", key,
                      identifier, max_identifier_);
}

Status Store::check_duplicate(const DataSetKey& key, std::uint64_t identifier) const {
  auto it = identifier_cache_.find(identifier);
  if (it != identifier_cache_.end() && it->second != key) {
    return fail_invalid("duplicate dataset identifier {}: {} and {}", identifier, it->second, key);
  }
  return {};
}

Status Store::raise_max_identifier_to_datasets() {
  std::uint64_t highest = identifier_cache_.empty() ? 0 : identifier_cache_.rbegin()->first;
  if (!identifiers_scanned_) {
    KV_ASSIGN(const std::vector<DatasetScanRow> rows, scan_datasets(root_));
    for (const DatasetScanRow& row : rows) {
      // A damaged identifier file names no number to avoid; its dataset does
      // not open either way.
      Result<std::uint64_t> id = read_dataset_identifier(row.path);
      if (id) highest = std::max(highest, *id);
    }
    identifiers_scanned_ = true;
  }
  if (highest <= max_identifier_) return {};
  log::warn(kStoreLogTarget,
            "[store] max_identifier {} is below the dataset identifier {}; new identifiers "
            "continue above it",
            max_identifier_, highest);
  max_identifier_ = highest;
  return {};
}

Status Store::install(DatasetHandle& handle, const DataSetKey& key, std::uint64_t identifier,
                      bool enable_journal) {
  const std::uint64_t registration = open_datasets_->next_registration();
  KV_ASSIGN(DatasetContext context, dataset_context(enable_journal, registration));
  KV_TRY(handle.set_identifier(identifier));
  KV_TRY(handle.attach_context(std::move(context)));
  open_datasets_->insert(key, handle, registration);
  identifier_cache_[identifier] = key;
  return {};
}

Result<DatasetHandle> Store::open_and_register(const DataSetKey& key, std::uint64_t identifier) {
  const Path dir = dataset_dir(key);
  const Path shown = shown_dataset_dir(key);
  KV_ASSIGN(DatasetHandle handle, read_only_ ? DatasetHandle::open_read_only(dir, key, shown)
                                             : DatasetHandle::open_writable(dir, key, shown));
  KV_TRY(install(handle, key, identifier, handle.enable_journal()));
  return handle;
}

Result<DatasetHandle> Store::open_key(const DataSetKey& key) {
  if (std::optional<DatasetHandle> open = open_datasets_->find_or_fault(key)) return *open;
  const Path dir = dataset_dir(key);
  const Path shown = shown_dataset_dir(key);
  if (!read_only_) {
    KV_ASSIGN(const std::uint64_t identifier, read_dataset_identifier(dir, shown));
    KV_TRY(check_max_identifier(key, identifier));
    KV_TRY(check_duplicate(key, identifier));
    return open_and_register(key, identifier);
  }
  // Beside a writer, the dataset may be dropped and created again between
  // the identifier's read and the open, which would pair one incarnation's
  // identifier (the block cache's key) with the other's files. The open
  // pins the folder it read; the identifier read again after it is that
  // folder's only when it is the one read before (identifiers are never
  // reused, and a dropped folder never comes back under its path).
  SecondLooks looks;
  for (;;) {
    KV_ASSIGN(const std::uint64_t identifier, read_dataset_identifier(dir, shown));
    KV_TRY(check_max_identifier(key, identifier));
    KV_TRY(check_duplicate(key, identifier));
    test_hook::pass(test_hook::Point::DatasetIdentifierRead);
    KV_ASSIGN(DatasetHandle handle, DatasetHandle::open_read_only(dir, key, shown));
    const Result<std::uint64_t> again = read_dataset_identifier(dir, shown);
    if (again && *again == identifier) {
      KV_TRY(install(handle, key, identifier, handle.enable_journal()));
      return handle;
    }
    if (!looks.pause_before_next()) {
      return fail(ErrorKind::NotFound, "dataset {}/{} was dropped since it was opened", key.name(),
                  key.dataset_type());
    }
  }
}

Result<DatasetHandle> Store::open_dataset(std::string_view name, std::string_view dataset_type) {
  if (is_reserved(name, dataset_type)) {
    return fail(ErrorKind::NotFound, "journal is not exposed as a dataset handle");
  }
  KV_ASSIGN(const DataSetKey key, checked_key(name, dataset_type));
  return open_key(key);
}

Result<DatasetInspect> Store::inspect_dataset(std::string_view name,
                                              std::string_view dataset_type) {
  // No reserved-key check: the journal's name fails the name rule.
  KV_ASSIGN(const DataSetKey key, checked_key(name, dataset_type));
  // The same checks and registration as an open, so that an inspection
  // never admits a dataset an open would refuse.
  KV_ASSIGN(DatasetHandle handle, open_key(key));
  return handle.inspect();
}

Result<DatasetHandle> Store::create_dataset(std::string_view name, std::string_view dataset_type,
                                            const std::optional<DatasetOptionsBuilder>& options) {
  if (read_only_) return fail(read_only_refusal("create dataset"));
  if (is_reserved(name, dataset_type)) return fail_invalid("journal dataset is reserved");
  KV_ASSIGN(const DataSetKey key, checked_key(name, dataset_type));
  if (open_datasets_->find_or_fault(key)) {
    return fail(ErrorKind::AlreadyExists, "dataset {}/{} is already open", key.name(),
                key.dataset_type());
  }
  const Path dir = dataset_dir(key);
  const Path shown = shown_dataset_dir(key);
  // Before an identifier is taken: a refused create changes no file, neither
  // max_identifier nor the identifier file of what is left in the directory.
  KV_TRY(DatasetHandle::check_can_create(dir, shown));
  DatasetOptionsBuilder builder;
  if (options) {
    builder = *options;
  } else {
    builder.data_segment_size(config_.data_segment_size)
        .index_segment_size(config_.index_segment_size)
        .initial_data_segment_size(config_.initial_data_segment_size)
        .initial_index_segment_size(config_.initial_index_segment_size)
        .compress_level(config_.compress_level)
        .compress_type(config_.compress_type)
        .retention_window(0)
        .timestamp_units_per_second(0)
        .index_continuous(0)
        .enable_journal(false);
  }
  KV_ASSIGN(const DatasetOptions built, builder.build());
  KV_TRY(raise_max_identifier_to_datasets());
  if (max_identifier_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail_invalid("dataset identifier overflow");
  }
  const std::uint64_t identifier = max_identifier_ + 1;
  const bool journaled = built.enable_journal && journal_->enabled();
  if (journaled) KV_TRY(journal_->check_create(identifier, key, kCreateRecordMetaLen));

  KV_TRY(write_decimal_file(root_ / kMaxIdentifierFileName, identifier));
  max_identifier_ = identifier;
  // The identifier goes in before the meta file that makes the directory a
  // dataset: the other way round, a create cut short between the two would
  // leave a dataset that no open can identify and no create may replace.
  KV_TRY(create_dir_all(dir));
  KV_TRY(write_decimal_file(dir / kIdentifierFileName, identifier));
  KV_ASSIGN(DatasetHandle handle, DatasetHandle::create(key, dir, built, shown));
  KV_TRY(install(handle, key, identifier, built.enable_journal));

  KV_ASSIGN(const Bytes payload, DatasetMeta::read_payload(dir / DatasetHandle::kMetaFileName));
  if (journaled) KV_TRY(journal_->record_create(identifier, key, payload));
  return handle;
}

namespace {

constexpr std::string_view kDroppedSuffix = ".dropped";

// The dataset type in the name of a folder a drop left.
std::string_view dropped_type(std::string_view entry) {
  return entry.substr(1, entry.size() - 1 - kDroppedSuffix.size());
}

// A name a drop gives a dataset's folder: "." + a valid type + ".dropped".
bool is_dropped_dir_name(std::string_view entry) {
  if (!entry.starts_with('.') || !entry.ends_with(kDroppedSuffix)) return false;
  if (entry.size() <= 1 + kDroppedSuffix.size()) return false;
  return is_valid_key_component(dropped_type(entry));
}

}  // namespace

std::string Store::dropped_dir_name(std::string_view dataset_type) {
  return fmt::format(".{}{}", dataset_type, kDroppedSuffix);
}

Status Store::record_cut_short_drop(const std::string& name, const std::string& entry) {
  if (!journal_->enabled()) return {};
  const Path dir = root_ / name / entry;
  // A drop removes files only once it has written, or tried, its record: a
  // folder missing its identifier or meta file is past that.
  Result<std::uint64_t> identifier = read_dataset_identifier(dir);
  if (!identifier) return {};
  Result<DatasetMeta> meta = DatasetMeta::read(dir / DatasetHandle::kMetaFileName);
  if (!meta || meta->enable_journal == 0) return {};
  KV_ASSIGN(const std::optional<JournalRecordKind> last, journal_->last_kind_of(*identifier));
  // Without any record the dataset never reached this journal: a drop
  // record would follow no creation.
  if (!last || *last == JournalRecordKind::DropDataset) return {};
  KV_ASSIGN(const DataSetKey key, checked_key(name, dropped_type(entry)));
  KV_ASSIGN(const Bytes payload, DatasetMeta::read_payload(dir / DatasetHandle::kMetaFileName));
  KV_TRY(journal_->check_drop(*identifier, key, payload.size()));
  KV_TRY(journal_->record_drop(*identifier, key, payload));
  log::info(kStoreLogTarget, "[store] recorded the drop of {}/{} that was cut short", key.name(),
            key.dataset_type());
  return {};
}

void Store::remove_dropped_leftovers() {
  Result<std::vector<std::string>> names = list_dir(root_);
  if (!names) {
    log::warn(kStoreLogTarget, "[store] cannot list {} for dropped datasets: {}",
              data_dir_.string(), names.error().to_string());
    return;
  }
  for (const std::string& name : *names) {
    if (!is_valid_key_component(name)) continue;
    // A linked name folder holds no drop of this store: drops refuse it.
    Result<bool> link = is_symbolic_link(root_ / name);
    if (!link || *link) continue;
    // Plain files and folders that vanished meanwhile fail to list.
    Result<std::vector<std::string>> entries = list_dir(root_ / name);
    if (!entries) continue;
    for (const std::string& entry : *entries) {
      if (!is_dropped_dir_name(entry)) continue;
      const Path shown = data_dir_ / name / entry;
      // Kept until its drop is recorded: removed unrecorded, nothing would
      // tell a later open that the drop ever happened.
      if (Status recorded = record_cut_short_drop(name, entry); !recorded) {
        log::warn(kStoreLogTarget,
                  "[store] cannot record the drop of {}: {}; the next writable open tries again",
                  shown.string(), recorded.error().to_string());
        continue;
      }
      Status removed = remove_tree_nofollow(root_, {name, entry});
      if (removed) {
        log::info(kStoreLogTarget, "[store] removed the folder of a dropped dataset: {}",
                  shown.string());
      } else {
        log::warn(kStoreLogTarget, "[store] cannot remove the folder of a dropped dataset {}: {}",
                  shown.string(), removed.error().to_string());
      }
    }
  }
}

Status Store::drop_dataset(std::string_view name, std::string_view dataset_type) {
  if (read_only_) return fail(read_only_refusal("drop dataset"));
  if (is_reserved(name, dataset_type)) return fail_invalid("journal dataset is reserved");
  KV_ASSIGN(const DataSetKey key, checked_key(name, dataset_type));
  // Linked name or type directories would make the deletion below reach
  // outside the data directory; they are refused before anything changes.
  for (const Path& p : {Path(key.name()), Path(key.name()) / key.dataset_type()}) {
    KV_ASSIGN(const bool link, is_symbolic_link(root_ / p));
    if (link) {
      return fail_invalid("cannot drop dataset {}: {} is a symbolic link", key,
                          (data_dir_ / p).string());
    }
  }
  KV_ASSIGN(DatasetHandle handle, open_key(key));
  const std::uint64_t identifier = handle.identifier();
  KV_ASSIGN(const Bytes payload,
            DatasetMeta::read_payload(dataset_dir(key) / DatasetHandle::kMetaFileName));
  const bool journaled = journal_->enabled() && handle.enable_journal();
  if (journaled) KV_TRY(journal_->check_drop(identifier, key, payload.size()));

  KV_TRY(handle.close());
  // Out of the catalogue in one step first: deleting in place, a drop cut
  // short would leave a listed dataset missing some of its files (its meta
  // or identifier file, or segments), which neither opens, nor drops, nor
  // lets a new dataset take the name. The hidden name has a full stop, so no
  // key or scan ever meets it; a leftover of an earlier cut-short drop goes
  // first.
  const std::string hidden = dropped_dir_name(key.dataset_type());
  const Path name_dir = root_ / key.name();
  const Path shown_name_dir = data_dir_ / key.name();
  if (file_present(name_dir / hidden)) {
    KV_TRY(record_cut_short_drop(key.name(), hidden));
    KV_TRY(remove_tree_nofollow(root_, {key.name(), hidden}));
  }
  KV_TRY(rename_path(dataset_dir(key), name_dir / hidden));
  test_hook::pass(test_hook::Point::DropRenamed);
  // The dataset is gone from here on, whatever becomes of its files: the
  // drop is recorded, so that a new dataset under the key follows a drop in
  // the journal, and a folder that cannot be removed now is removed by the
  // next writable open.
  std::erase_if(identifier_cache_, [&](const auto& entry) { return entry.second == key; });
  Status synced = sync_dir(name_dir);
  if (!synced) {
    log::warn(kStoreLogTarget, "[store] cannot sync {} after dropping {}/{}: {}",
              shown_name_dir.string(), key.name(), key.dataset_type(), synced.error().to_string());
  }
  const Status recorded = journaled ? journal_->record_drop(identifier, key, payload) : Status{};
  Status removed = remove_tree_nofollow(root_, {key.name(), hidden});
  if (!removed) {
    log::warn(kStoreLogTarget,
              "[store] dropped dataset {}/{}, but cannot remove {}: {}; the next writable open "
              "removes it",
              key.name(), key.dataset_type(), (shown_name_dir / hidden).string(),
              removed.error().to_string());
  }
  KV_TRY(recorded);
  log::info(kStoreLogTarget, "[store] dropped dataset: {}/{}", key.name(), key.dataset_type());
  return {};
}

}  // namespace kelvaran
