// Releases the interpreter lock for the guard's lifetime; taken back however
// the scope ends, an internal fault unwinding included.
//
// Once the interpreter is finalizing, taking the lock back would end this
// thread (a daemon thread still polling, or still making a class, when the
// program ends) through pthread_exit, whose unwinding cannot pass our
// noexcept frames and aborts the whole process. Such a thread must never run
// Python again: it waits here, holding no engine lock, until the process is
// gone. That holds both when finalization has begun before the lock is asked
// for and when it begins while this thread waits for it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <thread>

namespace kelvaran::py {

class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock() : state_(PyEval_SaveThread()) {}
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;
  ~ReleasedInterpreterLock() {
    if (_Py_IsFinalizing() != 0) wait_for_the_process_to_end();
    try {
      PyEval_RestoreThread(state_);
    } catch (...) {
      // The thread is being unwound out of the wait for the lock (it let the
      // lock go first). Leaving this handler without rethrowing would end
      // the program as surely as letting the unwinding through.
      wait_for_the_process_to_end();
    }
  }

 private:
  [[noreturn]] static void wait_for_the_process_to_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  PyThreadState* state_;
};

}  // namespace kelvaran::py
