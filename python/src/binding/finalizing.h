// Threads and the end of the interpreter.
//
// Once the interpreter is finalizing, only the thread that finalizes it runs
// Python code. Any other thread that asks for the interpreter lock is ended
// inside that request by pthread_exit, whose forced unwind
// (abi::__forced_unwind) runs the destructors of every frame on its way out,
// ours included. Such a thread no longer holds the lock, so nothing that it
// runs on the way out may touch the C API: a reference dropped there would
// race with the finalizing thread. The unwind must also pass every frame:
// a handler that swallows it makes the C library abort the process, and so
// does a noexcept frame.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kelvaran::py {

// True on a thread that may no longer use the C API: the interpreter is
// finalizing (or finalized) and another thread holds its lock. Cheap while
// the interpreter runs (one call that reads a flag).
//
// Once finalization has begun, the finalizing thread is the only one that
// can hold the lock, and it holds it wherever our code runs with it; it is
// told from a thread being ended by comparing the thread state the lock is
// held with against this thread's own. Only pointers are compared: the
// state of a thread that finalization has deleted is never read.
inline bool shut_out_of_interpreter() {
  if (_Py_IsFinalizing() == 0) return false;
  PyThreadState* const mine = PyGILState_GetThisThreadState();
  return mine == nullptr || mine != _PyThreadState_UncheckedGet();
}

// True when the calling thread, which holds the interpreter lock, is the one
// that finalizes the interpreter: no other thread can take the lock once
// finalization has begun.
inline bool finalizing_on_this_thread() { return _Py_IsFinalizing() != 0; }

}  // namespace kelvaran::py
