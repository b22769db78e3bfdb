#include "dataset/dirty_queue.h"

#include <new>
#include <unordered_map>

namespace kelvaran {

namespace {}  // namespace

void DirtyQueue::push(const DataSetKey& key, DirtyItem item) {
  // Nothing may run out of memory under the lock: unwinding through it would
  // poison it, and with it every later flush of the store. The entry is made
  // first; growing the queue can still fail, and then the error leaves only
  // once the lock is released (a vector that cannot grow is left unchanged,
  // and the file announces itself again at its next change).
  DirtyEntry entry{key, std::move(item)};
  bool grown = true;
  {
    auto entries = entries_.lock_or_fault();
    try {
      entries->push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
      grown = false;
    }
  }
  if (!grown) throw std::bad_alloc();
}

std::vector<DirtyEntry> DirtyQueue::take_all() {
  std::vector<DirtyEntry> taken;
  auto entries = entries_.lock_or_fault();
  taken.swap(*entries);
  return taken;
}

std::vector<DirtyItem> DirtyQueue::take_dataset(const DataSetKey& key) {
  // Room for every queued entry is made with the lock released, so that the
  // take itself allocates nothing under it (see push). Entries queued
  // meanwhile may ask for more room, once more.
  std::vector<DirtyItem> taken;
  for (;;) {
    std::size_t queued = 0;
    {
      auto entries = entries_.lock_or_fault();
      std::vector<DirtyEntry>& all = *entries;
      if (all.size() <= taken.capacity()) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
          if (all[i].key == key) {
            taken.push_back(std::move(all[i].item));
          } else {
            if (kept != i) all[kept] = std::move(all[i]);
            ++kept;
          }
        }
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(kept), all.end());
        return taken;
      }
      queued = all.size();
    }
    taken.reserve(queued);
  }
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
