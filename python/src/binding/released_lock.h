// Releases the interpreter lock for the guard's lifetime; taken back however
// the scope ends, an internal fault unwinding included.
//
// Once the interpreter is finalizing, only the finalizing thread may take the
// lock back (a finaliser that polls, or makes a class, while the program
// ends); it does so as at any other time. Any other thread (a daemon thread
// still polling, or still making a class) would be ended inside the request
// by pthread_exit (finalizing.h). Such a thread never runs Python again: it
// waits here, holding no engine lock, until the process is gone. When
// finalization begins while it already waits for the lock, the forced unwind
// comes out of that wait and is passed on; only a guard released by another
// exception's unwinding, which a second exception would end the process
// from, waits in its place.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <thread>

#include "binding/finalizing.h"

namespace kelvaran::py {

class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock()
      : finalizing_here_(finalizing_on_this_thread()),
        uncaught_(std::uncaught_exceptions()),
        state_(PyEval_SaveThread()) {}
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;
  ~ReleasedInterpreterLock() noexcept(false) {
    if (!finalizing_here_ && _Py_IsFinalizing() != 0) wait_for_the_process_to_end();
    try {
      PyEval_RestoreThread(state_);
    } catch (const abi::__forced_unwind&) {
      if (std::uncaught_exceptions() > uncaught_) wait_for_the_process_to_end();
      throw;
    }
  }

 private:
  [[noreturn]] static void wait_for_the_process_to_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  // Whether this thread finalizes the interpreter: it alone may take the
  // lock back once finalization has begun.
  bool finalizing_here_;
  int uncaught_;
  PyThreadState* state_;
};

}  // namespace kelvaran::py
