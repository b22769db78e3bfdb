/*
 * Registers all seven result types in one place, each with a name and docstring only. None of them
 * gets methods, getters or slots here, so from Python each is a bare type. The three dataset
 * inspection types come first, followed by the four consumer group types.
 */
#include "store/results.h"

namespace kelvaran::py {

PyClass PyDataSetInfo::py_class = PyClass::of<PyDataSetInfo>({
    .name = "DataSetInfo",
    .doc = "Immutable dataset configuration info.",
});

PyClass PyDataSetState::py_class = PyClass::of<PyDataSetState>({
    .name = "DataSetState",
    .doc = "Mutable dataset state info.",
});

// The docstring names only Store.inspect_dataset, but Dataset.inspect returns the same type.
PyClass PyDataSetInspectResult::py_class = PyClass::of<PyDataSetInspectResult>({
    .name = "DataSetInspectResult",
    .doc = "Result of `Store.inspect_dataset()`.",
});

PyClass PyDatasetQueueConsumerInfo::py_class = PyClass::of<PyDatasetQueueConsumerInfo>({
    .name = "DatasetQueueConsumerInfo",
    .doc = "Public configuration for a dataset queue consumer group.",
});

PyClass PyDatasetQueueConsumerState::py_class = PyClass::of<PyDatasetQueueConsumerState>({
    .name = "DatasetQueueConsumerState",
    .doc = "Durable state for a dataset queue consumer group.",
});

PyClass PyDatasetQueueConsumerPendingEntry::py_class =
    PyClass::of<PyDatasetQueueConsumerPendingEntry>({
        .name = "DatasetQueueConsumerPendingEntry",
        .doc = "Pending queue record state returned by DatasetQueueConsumer.inspect().",
    });

// This is the outer result of a consumer inspection; info, state and pending entries are the three
// types registered above.
PyClass PyDatasetQueueConsumerInspectResult::py_class =
    PyClass::of<PyDatasetQueueConsumerInspectResult>({
        .name = "DatasetQueueConsumerInspectResult",
        .doc = "Result of DatasetQueueConsumer.inspect().",
    });

}  // namespace kelvaran::py
