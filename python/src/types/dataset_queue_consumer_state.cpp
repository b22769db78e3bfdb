#include "types/dataset_queue_consumer_state.h"

#include "binding/method.h"
#include "types/dataset_queue_consumer_pending_entry.h"

namespace kelvaran::py {

namespace {

using State = PyDatasetQueueConsumerState;

// A new list of new entry objects at every access, in stored order.
PyResult<Object> pending_entries(const State& s) {
  // The list is sized up front. Its slots start as NULL and are filled in stored order below.
  Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(s.pending_entries.size())));
  // If the list cannot be allocated, the Python error that the allocation set is fetched and
  // returned.
  if (!list) return PyErr::fetch();
  Py_ssize_t i = 0;
  for (const PendingEntry& e : s.pending_entries) {
    // If building an item fails partway, the half-filled list is released, and deallocation skips
    // the slots that are still NULL.
    PyResult<Object> item = make_instance(PyDatasetQueueConsumerPendingEntry{e});
    if (!item) return std::move(item).error();
    // release hands ownership to the list, so the item is not released a second time here.
    PyList_SET_ITEM(list.get(), i++, item->release());  // steals
  }
  return list;
}

PyGetSetDef kGetters[] = {
    getter<&State::processed_ts>("processed_ts", ""),
    getter<pending_entries>("pending_entries", ""),
    {},
};

}  // namespace

PyClass PyDatasetQueueConsumerState::py_class = PyClass::of<PyDatasetQueueConsumerState>({
    .name = "DatasetQueueConsumerState",
    .doc = "Durable state for a dataset queue consumer group.",
    .getters = kGetters,
});

}  // namespace kelvaran::py
