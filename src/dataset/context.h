// The services the store hands a dataset after creating or opening it
// (DatasetHandle::attach_context). The dataset shares each with the store
// for as long as it is open.
#pragma once

#include <memory>

#include "cache.h"
#include "dataset/dirty_queue.h"
#include "dataset/hooks.h"

namespace kelvaran {

struct DatasetContext {
  std::shared_ptr<BlockCache> block_cache;
  // Absent for a read-only store, one without a journal, or a dataset
  // whose enable_journal is 0.
  std::shared_ptr<JournalHook> journal_hook;
  // Absent for a read-only store.
  std::shared_ptr<DirtyQueue> dirty_queue;
  std::shared_ptr<DatasetCloseHook> close_hook;
  bool read_only = false;
};

}  // namespace kelvaran
