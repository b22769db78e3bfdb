// The interface through which a dataset reports its changes to the store
// journal, declared here, below the datasets that call it, so that the
// journal can implement it (journal/journal.h holds the one implementation).
#pragma once

#include <cstdint>
#include <memory>

#include "journal/index_info.h"
#include "queue/notify.h"
#include "util/error.h"

namespace kelvaran {

// Records a dataset's changes; shared by every dataset whose journal flag is
// set on a writable store with its journal enabled. Callable from any thread.
// A failure is returned to the writer; the change itself stays made.
class JournalHook {
 public:
  virtual ~JournalHook() = default;
  // After a write, with the record's new index entry.
  virtual Status on_write(std::uint64_t dataset_identifier, const IndexInfo& entry) = 0;
  // After a delete, with the entry as it was before the delete.
  virtual Status on_delete(std::uint64_t dataset_identifier, const IndexInfo& entry) = 0;
  // After an append; previous_length is 0 when the append became a write.
  virtual Status on_append(std::uint64_t dataset_identifier, const IndexInfo& entry,
                           std::uint32_t previous_length, std::uint32_t appended_length) = 0;
};

// Holds back the journal-queue wake-ups of the journal appends its thread
// makes while it is open (in a HeldWakeUps, each due as a whole signal),
// and signals them when it ends (or at signal()): for each held record,
// pollers are woken and then the callbacks run, in the order the records
// were appended. A journaled dataset's write path opens one before its
// change and signals it after the dataset's mutex is released, so that
// journal consumers are woken, and their callbacks run, only once the
// dataset is unlocked. Without an open scope an append signals at
// once. Scopes nest; each signals what was held while it was the innermost.
// Lives on the stack of one thread; not copyable or movable.
class JournalWakeScope {
 public:
  JournalWakeScope();
  ~JournalWakeScope();
  JournalWakeScope(const JournalWakeScope&) = delete;
  JournalWakeScope& operator=(const JournalWakeScope&) = delete;

  // Signals every wake-up held so far; the scope stays open.
  void signal() { held_.run(); }

  // Gives a due wake-up of `notify` to this thread's innermost open scope.
  // False when the thread has none: the caller signals itself.
  static bool defer(const std::shared_ptr<QueueNotify>& notify);

 private:
  JournalWakeScope* outer_;
  HeldWakeUps held_;
};

}  // namespace kelvaran
