// Python callables as queue wake callbacks, and the rule that keeps Python
// code away from engine locks.
//
// PyWakeCallback owns one reference to a Python callable and serves as the
// engine's WakeCallback: the engine calls it from the thread that signalled
// new data. It calls the callable with no arguments in the interpreter that
// registered it (a subinterpreter's callable never runs in the main
// interpreter, nor the other way round): directly when the thread holds the
// interpreter lock in that interpreter, else with a thread state of that
// interpreter, taking the lock if the thread does not hold it. An exception
// is reported through sys.unraisablehook, so that the write that woke it
// never fails because of it.
//
// Releasing the wrapper never drops the reference at once: the engine may
// release it while it holds its own locks, or on a thread without the
// interpreter lock (the background thread holds datasets too, and never
// takes that lock). The drop is queued and carried out by
// drain_released_wake_callbacks(): at the end of every call made through
// with_wake_callbacks (the writes, pushes, closes, drops and registrations
// that can release a callback), when a queue object goes away, and from an
// interpreter pending call that the first drop queued asks for, so a drop
// queued on another thread is carried out soon on the main thread.
//
// with_wake_callbacks(op) runs an engine call with the callbacks it
// signals held back, then runs them in order on this thread, with no engine
// lock held, before the Python call returns: a callback may then call into
// the dataset or the queue whose write woke it. A method under an exclusive
// borrow passes its receiver, whose borrow ends before the callbacks run:
// another thread that a callback wakes, or lets run, may use the same
// object meanwhile.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>
#include <vector>

#include "binding/result.h"
#include "queue/notify.h"

namespace kelvaran::py {

class PyWakeCallback {
 public:
  // Takes a new reference to `callable`, which belongs to the current
  // interpreter; the interpreter lock is held.
  explicit PyWakeCallback(PyObject* callable)
      : callable_(callable), interpreter_(PyInterpreterState_Get()) {
    Py_INCREF(callable);
  }
  // std::function wants a copyable target; it is moved in and never copied
  // afterwards. Copying needs the interpreter lock.
  PyWakeCallback(const PyWakeCallback& other)
      : callable_(other.callable_), interpreter_(other.interpreter_) {
    Py_XINCREF(callable_);
  }
  PyWakeCallback(PyWakeCallback&& other) noexcept
      : callable_(std::exchange(other.callable_, {})), interpreter_(other.interpreter_) {}
  PyWakeCallback& operator=(const PyWakeCallback&) = delete;
  PyWakeCallback& operator=(PyWakeCallback&&) = delete;
  // Queues the drop of the reference (see above). Any thread.
  ~PyWakeCallback();

  // Any thread. Throws only the forced unwind of a thread that the
  // interpreter's end stops while the callable runs (binding/finalizing.h).
  void operator()() const;

  // The callable, borrowed: for the cycle collector's traversal.
  PyObject* callable() const { return callable_; }

 private:
  PyObject* callable_;
  // The interpreter that registered the callable.
  PyInterpreterState* interpreter_;
};

// A WakeCallback around `callable`. The interpreter lock is held.
WakeCallback make_py_wake_callback(PyObject* callable);

// The argument of poll_callback: nullopt for None (clear), a new wrapper
// around a callable, else TypeError "poll_callback requires a callable or
// None".
PyResult<std::optional<WakeCallback>> wake_callback_argument(PyObject* callback);

// The callable inside a WakeCallback made by make_py_wake_callback, else
// nullptr.
PyObject* wake_callable(const WakeCallback& callback);

// Drops the references that released wrappers queued. The interpreter lock
// is held and no engine lock is.
void drain_released_wake_callbacks();

// Runs `op` (an engine call, made with the interpreter lock held) with the
// wake callbacks it signals deferred, calls `end_borrow` once `op` has
// returned, then runs the callbacks and the queued drops. If `op` throws,
// the deferred callbacks are dropped without running.
template <class Op, class EndBorrow>
auto with_wake_callbacks(Op&& op, EndBorrow&& end_borrow) -> decltype(op()) {
  DeferredWakeCallbacks deferred;
  auto result = op();
  end_borrow();
  {
    // Gone before the drain: these may be the last shares of callbacks that
    // their own run cleared, and a drop left for later waits for the main
    // thread.
    const std::vector<WakeCallback> calls = deferred.finish();
    if (!calls.empty()) run_wake_callbacks(calls);
  }
  drain_released_wake_callbacks();
  return result;
}

// The same for a method that keeps its borrow to the end.
template <class Op>
auto with_wake_callbacks(Op&& op) -> decltype(op()) {
  return with_wake_callbacks(std::forward<Op>(op), [] {});
}

// Drops the queued references when it is destroyed: a native value whose
// members may hold the last share of a callback declares one as its first
// member, so that the drops run after every other member is gone.
struct ReleasedWakeCallbackDrain {
  ReleasedWakeCallbackDrain() = default;
  ReleasedWakeCallbackDrain(ReleasedWakeCallbackDrain&&) noexcept {}
  ReleasedWakeCallbackDrain& operator=(ReleasedWakeCallbackDrain&&) noexcept { return *this; }
  ~ReleasedWakeCallbackDrain() { drain_released_wake_callbacks(); }
};

}  // namespace kelvaran::py
