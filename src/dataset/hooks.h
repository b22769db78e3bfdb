// The three services a dataset reaches without knowing their implementations:
// the store-wide journal that records its changes (JournalHook, declared in
// journal/hook.h), the store that forgets it once it is closed
// (DatasetCloseHook), and its open queue, whose groups are flushed and closed
// with it (DatasetQueueInner) and whose wake-up state it signals after new
// records (queue/notify.h).
//
// Every call except DatasetCloseHook::on_close runs with the dataset's mutex
// held, so implementations take only their own locks inside it and must not
// call back into the same dataset. on_close runs after the dataset's mutex is
// released, because it takes the store's open-dataset map lock. The wake-ups
// a JournalHook call makes due are held by the write path's JournalWakeScope
// and signalled after the dataset's mutex is released.
#pragma once

#include <cstdint>
#include <string_view>

#include "dataset/key.h"
#include "journal/hook.h"
#include "journal/index_info.h"
#include "record_location.h"
#include "util/error.h"

namespace kelvaran {

// The IndexInfo of the entry at `location`.
inline constexpr IndexInfo index_info(std::int64_t timestamp, RecordLocation location) {
  return {timestamp, location.block_offset, location.in_block};
}

// Told at the end of every dataset close; the store removes the key from its
// open-dataset map. Cannot fail.
class DatasetCloseHook {
 public:
  virtual ~DatasetCloseHook() = default;
  virtual void on_close(const DataSetKey& key) = 0;
};

// The open queue's inner state (its group table, config table and closed
// flag behind the queue's inner mutex), as the dataset uses it. Shared by the
// queue and the dataset while the queue is attached. Each operation takes the
// inner mutex itself; a poisoned one is InvalidData "queue inner mutex
// poisoned" (consumer_group_count: 0).
class DatasetQueueInner {
 public:
  virtual ~DatasetQueueInner() = default;
  // Writes and flushes one group's state; a group that no longer exists is a
  // success.
  virtual Status flush_group(std::string_view group) = 0;
  // Writes and flushes every group with changes; the first error is returned.
  virtual Status flush_all() = 0;
  // Closes every group and writes its state; the first error is returned.
  virtual Status close_all_groups() = 0;
  virtual std::uint32_t consumer_group_count() = 0;
};

}  // namespace kelvaran
