// The interface through which a dataset reports its changes to the store
// journal, declared here, below the datasets that call it, so that the
// journal can implement it (journal/journal.h holds the one implementation).
#pragma once

#include <cstdint>

#include "journal/index_info.h"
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

}  // namespace kelvaran
