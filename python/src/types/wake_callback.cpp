#include "types/wake_callback.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "binding/fault.h"
#include "binding/pyerr.h"

namespace kelvaran::py {

namespace {

// References whose drop is waiting for a safe point. Never destroyed: a
// thread may still release a wrapper while the process exits.
struct ReleasedQueue {
  std::mutex mutex;
  std::vector<PyObject*> objects;  // guarded by mutex
  // Whether `objects` may be non-empty, read without the mutex so that the
  // common drain (nothing queued) costs one load.
  std::atomic<bool> pending{false};
  // Whether an interpreter pending call is already asked for.
  std::atomic<bool> scheduled{false};
};

ReleasedQueue& released_queue() {
  static ReleasedQueue* const queue = new ReleasedQueue();
  return *queue;
}

int drain_pending_call(void*) {
  released_queue().scheduled.store(false, std::memory_order_release);
  drain_released_wake_callbacks();
  return 0;
}

}  // namespace

PyWakeCallback::~PyWakeCallback() {
  if (callable_ == nullptr) return;
  ReleasedQueue& q = released_queue();
  {
    std::lock_guard lock(q.mutex);
    q.objects.push_back(callable_);
    q.pending.store(true, std::memory_order_release);
  }
  // The interpreter runs the drain at its next safe point, on its main
  // thread; needs neither the interpreter lock nor a thread state. Without
  // a running interpreter the reference is left as it is.
  if (!q.scheduled.exchange(true, std::memory_order_acq_rel) && Py_IsInitialized() != 0) {
    if (Py_AddPendingCall(&drain_pending_call, nullptr) != 0) {
      q.scheduled.store(false, std::memory_order_release);
    }
  }
}

namespace {

// Calls `callable` with the interpreter lock held in its interpreter; an
// exception goes to sys.unraisablehook.
void call_reporting(PyObject* callable) {
  if (PyObject* result = PyObject_CallNoArgs(callable)) {
    Py_DECREF(result);
    return;
  }
  // Fetched and put back, so that a failure without an exception set is
  // reported as the layer's substitute error.
  PyErr error = PyErr::fetch();
  guard_boundary(0, [&] {
    std::move(error).restore();
    return 0;
  });
  report_unraisable(nullptr);
}

// The thread state with which this thread holds the interpreter lock, or
// nullptr when it does not hold it. The state that holds the lock is this
// thread's when it is the thread's first (the usual case, told without
// reading it) or when it names this thread (one made for a subinterpreter).
// Only a thread that does not hold the lock reads another thread's state
// here; the callbacks of Python calls always run with it held.
PyThreadState* thread_state_held_here() {
  PyThreadState* const holder = _PyThreadState_UncheckedGet();
  if (holder == nullptr) return nullptr;
  if (holder == PyGILState_GetThisThreadState()) return holder;
  return holder->thread_id == PyThread_get_thread_ident() ? holder : nullptr;
}

}  // namespace

void PyWakeCallback::operator()() const {
  PyThreadState* const held = thread_state_held_here();
  if (held != nullptr && held->interp == interpreter_) {
    call_reporting(callable_);
    return;
  }
  if (held == nullptr && interpreter_ == PyInterpreterState_Main()) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    call_reporting(callable_);
    PyGILState_Release(gil);
    return;
  }
  // A thread state of the callable's own interpreter, for this call only.
  // PyGILState_Ensure would pick the thread's main-interpreter state, and
  // wait for the lock that this thread may hold already.
  PyThreadState* const own = PyThreadState_New(interpreter_);
  if (own == nullptr) return;  // out of memory: this wake-up is dropped
  if (held != nullptr) {
    PyThreadState_Swap(own);
    call_reporting(callable_);
    PyThreadState_Clear(own);
    PyThreadState_Swap(held);
    PyThreadState_Delete(own);
  } else {
    PyEval_RestoreThread(own);
    call_reporting(callable_);
    PyThreadState_Clear(own);
    PyThreadState_DeleteCurrent();
  }
}

WakeCallback make_py_wake_callback(PyObject* callable) {
  return make_wake_callback(PyWakeCallback(callable));
}

PyResult<std::optional<WakeCallback>> wake_callback_argument(PyObject* callback) {
  if (callback == Py_None) return std::optional<WakeCallback>();
  if (PyCallable_Check(callback) == 0) {
    return type_error("poll_callback requires a callable or None");
  }
  return std::optional<WakeCallback>(make_py_wake_callback(callback));
}

PyObject* wake_callable(const WakeCallback& callback) {
  if (!callback) return nullptr;
  const PyWakeCallback* target = callback->target<PyWakeCallback>();
  return target != nullptr ? target->callable() : nullptr;
}

void drain_released_wake_callbacks() {
  ReleasedQueue& q = released_queue();
  // Drops can queue more (a finaliser releasing another callback): loop.
  while (q.pending.load(std::memory_order_acquire)) {
    std::vector<PyObject*> objects;
    {
      std::lock_guard lock(q.mutex);
      objects.swap(q.objects);
      q.pending.store(false, std::memory_order_release);
    }
    for (PyObject* o : objects) Py_DECREF(o);
  }
}

}  // namespace kelvaran::py
