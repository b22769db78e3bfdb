// Placeholders for the queue factories until the queue classes provide them.
#include "types/queue_factories.h"

namespace kelvaran::py {

PyObject* make_dataset_queue(DatasetQueue) {
  PyErr_SetString(PyExc_NotImplementedError, "DatasetQueue objects are not available yet");
  return nullptr;
}

PyObject* make_journal_queue(JournalQueue) {
  PyErr_SetString(PyExc_NotImplementedError, "JournalQueue objects are not available yet");
  return nullptr;
}

}  // namespace kelvaran::py
