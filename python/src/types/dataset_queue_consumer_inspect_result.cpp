/*
 * Gives the inspection result two attributes, info and state. Each one builds a new object from a
 * copy of its part of the stored snapshot at every access, so nothing done to those objects
 * reaches the snapshot.
 */
#include "types/dataset_queue_consumer_inspect_result.h"

#include "binding/method.h"
#include "types/dataset_queue_consumer_info.h"
#include "types/dataset_queue_consumer_state.h"

namespace kelvaran::py {

namespace {

using Inspect = PyDatasetQueueConsumerInspectResult;

PyResult<Object> info(const Inspect& r) {
  // The group name and config are copied, not moved, because the snapshot must stay intact for
  // later accesses.
  return make_instance(PyDatasetQueueConsumerInfo{r.snapshot.group_name, r.snapshot.config});
}
PyResult<Object> state(const Inspect& r) {
  return make_instance(
      PyDatasetQueueConsumerState{r.snapshot.pending_entries, r.snapshot.processed_ts});
}

PyGetSetDef kGetters[] = {
    getter<info>("info", ""),
    getter<state>("state", ""),
    {},
};

}  // namespace

PyClass PyDatasetQueueConsumerInspectResult::py_class =
    PyClass::of<PyDatasetQueueConsumerInspectResult>({
        .name = "DatasetQueueConsumerInspectResult",
        .doc = "Result of DatasetQueueConsumer.inspect().",
        .getters = kGetters,
    });

}  // namespace kelvaran::py
