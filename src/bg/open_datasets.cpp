#include "bg/open_datasets.h"

#include <new>

namespace kelvaran {

std::optional<DatasetHandle> OpenDatasets::find_or_fault(const DataSetKey& key) {
  auto table = table_.read_or_fault();
  auto it = table->find(key);
  if (it == table->end()) return std::nullopt;
  return it->second.handle;
}

std::uint64_t OpenDatasets::next_registration() {
  return next_registration_.fetch_add(1, std::memory_order_relaxed);
}

void OpenDatasets::insert(const DataSetKey& key, DatasetHandle handle, std::uint64_t registration) {
  // The entry's node is made before the lock: running out of memory under
  // it would poison it, and every later open or create of the store with
  // it. Only the table's growth can still fail under the lock; that is
  // reported once the lock is released, with the table as it was.
  std::unordered_map<DataSetKey, Entry> scratch;
  scratch.try_emplace(key, Entry{std::move(handle), registration});
  auto node = scratch.extract(scratch.begin());
  std::optional<Entry> replaced;
  bool grown = true;
  {
    auto table = table_.write_or_fault();
    if (auto it = table->find(key); it != table->end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(node.mapped());
    } else {
      try {
        table->insert(std::move(node));
      } catch (const std::bad_alloc&) {
        grown = false;
      }
    }
  }
  // `replaced`, and the node when it stayed out, go here, outside the lock.
  if (!grown) throw std::bad_alloc();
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
    auto table = table_.write();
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
