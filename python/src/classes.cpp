#include "classes.h"

#include <array>

#include "query/iterators.h"
#include "store/dataset.h"
#include "store/queue.h"
#include "store/results.h"
#include "store/store.h"
#include "store/store_config.h"

namespace kelvaran::py {

std::span<PyClass* const> module_classes() {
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
  return kOrder;
}

}  // namespace kelvaran::py
