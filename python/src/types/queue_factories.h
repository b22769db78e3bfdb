// The two queue objects the Store hands out, made by the queue classes:
// Store.open_queue wraps a dataset's engine queue and Store.open_journal_queue
// the store's journal queue. Each returns a new reference, or nullptr with a
// Python error set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "journal/queue.h"
#include "queue/dataset_queue.h"

namespace kelvaran::py {

PyObject* make_dataset_queue(DatasetQueue queue);
PyObject* make_journal_queue(JournalQueue queue);

}  // namespace kelvaran::py
