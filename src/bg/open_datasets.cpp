#include "bg/open_datasets.h"

namespace kelvaran {

std::optional<DatasetHandle> OpenDatasets::find_or_fault(const DataSetKey& key) {
  auto table = table_.read_or_fault(kOpenDatasetsLockName);
  auto it = table->find(key);
  if (it == table->end()) return std::nullopt;
  return it->second.handle;
}

std::uint64_t OpenDatasets::next_registration() {
  return next_registration_.fetch_add(1, std::memory_order_relaxed);
}

void OpenDatasets::insert(const DataSetKey& key, DatasetHandle handle, std::uint64_t registration) {
  std::optional<Entry> replaced;
  {
    auto table = table_.write_or_fault(kOpenDatasetsLockName);
    auto [it, inserted] = table->try_emplace(key, Entry{handle, registration});
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = Entry{std::move(handle), registration};
    }
  }
  // `replaced` goes here, outside the lock.
}

std::optional<DatasetHandle> OpenDatasets::find(const DataSetKey& key) {
  if (table_.poisoned()) return std::nullopt;
  auto table = table_.read_ignoring_poison();
  auto it = table->find(key);
  if (it == table->end()) return std::nullopt;
  return it->second.handle;
}

std::vector<std::pair<DataSetKey, DatasetHandle>> OpenDatasets::snapshot() {
  std::vector<std::pair<DataSetKey, DatasetHandle>> out;
  if (table_.poisoned()) return out;
  auto table = table_.read_ignoring_poison();
  out.reserve(table->size());
  for (const auto& [key, entry] : *table) out.emplace_back(key, entry.handle);
  return out;
}

void OpenDatasets::remove_registered(const DataSetKey& key, std::uint64_t registration) {
  std::optional<Entry> removed;
  {
    auto table = table_.write(kOpenDatasetsLockName);
    if (!table) return;
    auto it = (*table)->find(key);
    if (it == (*table)->end() || it->second.registration != registration) return;
    removed.emplace(std::move(it->second));
    (*table)->erase(it);
  }
  // `removed` goes here, outside the lock.
}

std::size_t OpenDatasets::size() {
  auto table = table_.read_ignoring_poison();
  return table->size();
}

}  // namespace kelvaran
