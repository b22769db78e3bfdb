// A process-wide cell that is filled once with a Python object and then kept
// for the life of the process (the reference is never released, so the object
// is immortal for our purposes). Used for every exception class and every type
// object of the module.
//
// Filling runs Python code (creating a class can collect garbage, which can run
// finalizers, which can switch threads), so two threads can meet inside one
// fill. The one that comes second waits with the interpreter lock released, so
// that the first, which needs the lock, can finish; both then see the same
// object. The fast path is one acquire load.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvaran::py {

class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The stored object (borrowed), or nullptr while the cell is empty.
  PyObject* peek() const { return value_.load(std::memory_order_acquire); }

  // Returns the stored object, calling `create` first if the cell is empty.
  // `create` runs with the interpreter lock held and returns a new reference,
  // or nullptr with a Python error set; the cell then stays empty (a later
  // call tries again) and nullptr is returned with that error still set.
  // The caller holds the interpreter lock.
  template <class Create>
  PyObject* get_or_create(Create&& create) {
    if (PyObject* v = peek()) return v;
    if (!begin_fill()) return peek();  // another thread filled it meanwhile
    PyObject* made = nullptr;
    try {
      made = create();
    } catch (...) {
      end_fill(nullptr);
      throw;
    }
    end_fill(made);
    return made;
  }

  // Fills an empty cell with an object made elsewhere (a second copy of this
  // library in the process that must share the first one's objects). True
  // when the cell now holds `obj`; false when it already held another object.
  bool adopt(PyObject* obj);

 private:
  // Waits (interpreter lock released) until no other thread is filling. True
  // when the caller must fill the cell now; false when it is filled. A
  // re-entrant fill from the filling thread itself raises RuntimeError and
  // returns false with peek() == nullptr.
  bool begin_fill();
  void end_fill(PyObject* made);

  std::atomic<PyObject*> value_{nullptr};
  std::mutex mu_;  // guards filling_ and filler_
  std::condition_variable filled_cv_;
  bool filling_ = false;
  std::thread::id filler_;
};

}  // namespace kelvaran::py
