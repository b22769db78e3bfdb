/*
 * Returns the module's classes as a span over a function-local static array, built once on first
 * call from each class's static py_class member.
 */
#include "classes.h"

#include <array>

#include "query/query_iterator.h"
#include "types/data_set_info.h"
#include "types/data_set_inspect_result.h"
#include "types/data_set_state.h"
#include "types/dataset.h"
#include "types/dataset_queue.h"
#include "types/dataset_queue_consumer.h"
#include "types/dataset_queue_consumer_info.h"
#include "types/dataset_queue_consumer_inspect_result.h"
#include "types/dataset_queue_consumer_pending_entry.h"
#include "types/dataset_queue_consumer_state.h"
#include "types/journal_queue.h"
#include "types/journal_queue_consumer.h"
#include "types/store.h"
#include "types/store_config.h"

namespace kelvaran::py {

std::span<PyClass* const> module_classes() {
  // The array size must equal the number of entries; with fewer initialisers, the trailing slots
  // would be null pointers that callers of the span would receive.
  static const std::array<PyClass*, 15> kOrder = {
      &PyStore::py_class,
      &PyDataSetInfo::py_class,
      &PyDataSetState::py_class,
      &PyDataSetInspectResult::py_class,
      &PyStoreConfig::py_class,
      &PyDataset::py_class,
      &PyQueryIterator::py_class,
      &PyDatasetQueue::py_class,
      &PyDatasetQueueConsumer::py_class,
      &PyDatasetQueueConsumerInfo::py_class,
      &PyDatasetQueueConsumerPendingEntry::py_class,
      &PyDatasetQueueConsumerState::py_class,
      &PyDatasetQueueConsumerInspectResult::py_class,
      &PyJournalQueue::py_class,
      &PyJournalQueueConsumer::py_class,
  };
  // The span views static storage, so it stays valid for the rest of the program.
  return kOrder;
}

}  // namespace kelvaran::py
