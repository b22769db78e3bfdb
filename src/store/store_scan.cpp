// Listing the dataset directories, and finding a dataset by identifier.
#include <algorithm>
#include <utility>

#include "store/decimal_file.h"
#include "store/store.h"

namespace kelvaran {

namespace {

// A name or type directory: a directory (links followed) whose name follows
// the key's name rule, which also makes it valid UTF-8 and excludes
// `.journal`. An entry that vanished meanwhile does not qualify.
bool qualifies(const Path& parent, const std::string& name) {
  if (!is_valid_key_component(name)) return false;
  Result<std::optional<FileStat>> st = stat_path(parent / name);
  return st && st->has_value() && (*st)->is_dir;
}

bool file_present(const Path& path) {
  Result<std::optional<FileStat>> st = stat_path(path);
  return st && st->has_value();
}

}  // namespace

Result<std::vector<DatasetScanRow>> Store::scan_datasets(const Path& data_dir) {
  KV_ASSIGN(const std::vector<std::string> names, list_dir(data_dir));
  std::vector<DatasetScanRow> rows;
  for (const std::string& name : names) {
    if (!qualifies(data_dir, name)) continue;
    const Path name_dir = data_dir / name;
    KV_ASSIGN(const std::vector<std::string> types, list_dir(name_dir));
    for (const std::string& type : types) {
      if (qualifies(name_dir, type)) rows.push_back({name, type, name_dir / type});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const DatasetScanRow& a, const DatasetScanRow& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.dataset_type < b.dataset_type;
  });
  return rows;
}

Result<std::vector<std::string>> Store::get_dataset_names() const {
  KV_ASSIGN(const std::vector<DatasetScanRow> rows, scan_datasets(root_));
  std::vector<std::string> names;
  for (const DatasetScanRow& row : rows) {
    if (names.empty() || names.back() != row.name) names.push_back(row.name);
  }
  return names;
}

Result<std::vector<std::string>> Store::get_dataset_types(std::string_view name) const {
  if (!is_valid_key_component(name)) {
    return fail_invalid("{} must match ^[0-9A-Za-z_-]+$ and be at most {} bytes", "dataset name",
                        kDataSetKeyMaxBytes);
  }
  KV_ASSIGN(const std::vector<DatasetScanRow> rows, scan_datasets(root_));
  std::vector<std::string> types;
  for (const DatasetScanRow& row : rows) {
    if (row.name == name) types.push_back(row.dataset_type);
  }
  return types;
}

Result<DatasetHandle> Store::open_dataset_by_identifier(std::uint64_t identifier) {
  if (identifier == 0) return fail_invalid("dataset identifier must be > 0");
  if (auto it = identifier_cache_.find(identifier); it != identifier_cache_.end()) {
    const DataSetKey key = it->second;
    KV_ASSIGN(DatasetHandle handle, open_key(key));
    if (handle.identifier() == identifier) return handle;
    // Another store dropped the dataset and created a new one under the same
    // key since this store met it: the remembered pair no longer holds, so
    // the directory tree decides.
    identifier_cache_.erase(identifier);
  }
  KV_ASSIGN(const std::vector<DatasetScanRow> rows, scan_datasets(root_));
  std::optional<DataSetKey> found;
  for (const DatasetScanRow& row : rows) {
    if (!file_present(row.path / DatasetHandle::kMetaFileName) ||
        !file_present(row.path / kIdentifierFileName)) {
      continue;
    }
    KV_ASSIGN(const std::uint64_t id, read_dataset_identifier(row.path));
    const DataSetKey key(row.name, row.dataset_type);
    KV_TRY(check_max_identifier(key, id));
    if (id != identifier) continue;
    if (!found) {
      found = key;
    } else if (*found != key) {
      return fail_invalid("duplicate dataset identifier {}: {} and {}", identifier, *found, key);
    }
  }
  if (!found) return fail(ErrorKind::NotFound, "dataset identifier {}", identifier);
  identifier_cache_[identifier] = *found;
  return open_key(*found);
}

}  // namespace kelvaran
