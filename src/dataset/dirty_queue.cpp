#include "dataset/dirty_queue.h"

#include <unordered_map>

namespace kelvaran {

namespace {
constexpr std::string_view kQueueLockName = "dirty-item queue";
}  // namespace

void DirtyQueue::push(const DataSetKey& key, DirtyItem item) {
  auto entries = entries_.lock_or_fault(kQueueLockName);
  entries->push_back(DirtyEntry{key, std::move(item)});
}

std::vector<DirtyEntry> DirtyQueue::take_all() {
  std::vector<DirtyEntry> taken;
  auto entries = entries_.lock_or_fault(kQueueLockName);
  taken.swap(*entries);
  return taken;
}

std::vector<DirtyItem> DirtyQueue::take_dataset(const DataSetKey& key) {
  std::vector<DirtyItem> taken;
  auto entries = entries_.lock_or_fault(kQueueLockName);
  std::vector<DirtyEntry>& all = *entries;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].key == key) {
      taken.push_back(std::move(all[i].item));
    } else {
      if (kept != i) all[kept] = std::move(all[i]);
      ++kept;
    }
  }
  all.resize(kept);
  return taken;
}

std::vector<DirtyBatch> group_by_dataset(std::vector<DirtyEntry> entries) {
  std::vector<DirtyBatch> batches;
  std::unordered_map<DataSetKey, std::size_t> position;
  for (DirtyEntry& entry : entries) {
    auto [it, inserted] = position.try_emplace(entry.key, batches.size());
    if (inserted) batches.push_back(DirtyBatch{std::move(entry.key), {}});
    batches[it->second].items.push_back(std::move(entry.item));
  }
  return batches;
}

}  // namespace kelvaran
