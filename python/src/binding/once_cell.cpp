#include "binding/once_cell.h"

#include "binding/released_lock.h"

namespace kelvaran::py {

bool OnceCell::begin_fill() {
  const std::thread::id me = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (filling_ && filler_ == me) {
      PyErr_SetString(PyExc_RuntimeError, "re-entrant initialisation of a kelvaran class");
      return false;
    }
  }
  // Never wait for mu_ or the condition while holding the interpreter lock:
  // the filling thread may be waiting for that lock right now.
  bool must_fill = false;
  {
    const ReleasedInterpreterLock released;
    std::unique_lock<std::mutex> lk(mu_);
    filled_cv_.wait(lk, [this] { return !filling_; });
    if (value_.load(std::memory_order_acquire) == nullptr) {
      filling_ = true;
      filler_ = me;
      must_fill = true;
    }
  }
  return must_fill;
}

void OnceCell::end_fill(PyObject* made) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (made != nullptr) value_.store(made, std::memory_order_release);
    filling_ = false;
    filler_ = std::thread::id();
  }
  filled_cv_.notify_all();
}

bool OnceCell::adopt(PyObject* obj) {
  std::lock_guard<std::mutex> lk(mu_);
  PyObject* cur = value_.load(std::memory_order_acquire);
  if (cur != nullptr) return cur == obj;
  Py_INCREF(obj);
  value_.store(obj, std::memory_order_release);
  return true;
}

}  // namespace kelvaran::py
