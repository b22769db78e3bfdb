// The Python class JournalQueueConsumer: one consumer handle of a journal
// consumer group, a thin wrapper over the engine's JournalQueueConsumer.
// Made only by JournalQueue.open_consumer; not constructible from Python.
//
// Every method takes the shared borrow only. A blocking poll waits with the
// interpreter lock released (types/queue_poll.h).
//
// The handle alone owns its callback slot, so a registered callback lives
// exactly as long as this object (or until cleared), and the object takes
// part in cycle collection: a callback that refers back to its consumer is
// collected with it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <memory>

#include "binding/class.h"
#include "binding/result.h"
#include "journal/queue.h"
#include "types/wake_callback.h"

namespace kelvaran::py {

struct PyJournalQueueConsumer {
  // First, so that it runs last (see ReleasedWakeCallbackDrain).
  ReleasedWakeCallbackDrain drain;
  // Internally synchronised; polled by several threads at once when the
  // interpreter lock is released.
  mutable JournalQueueConsumer consumer;
  // The callback this object registered, to find its callable when the
  // collector asks; empty when none is registered. Changed only with the
  // interpreter lock held.
  mutable std::weak_ptr<const std::function<void()>> registered;

  int traverse(visitproc visit, void* arg) const;
  void clear();

  static PyClass py_class;
};

PyResult<Object> make_journal_queue_consumer(JournalQueueConsumer consumer);

}  // namespace kelvaran::py
