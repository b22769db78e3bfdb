// An owned reference to a Python object. Every path that leaves a function
// early (a failed conversion, an internal fault unwinding) drops what it owns,
// so references never leak. The interpreter lock must be held wherever an
// Object is copied, reset or destroyed, except on a thread that the
// interpreter's end unwinds (finalizing.h): its references are left alone.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "binding/finalizing.h"

namespace kelvaran::py {

class Object {
 public:
  Object() = default;
  // Takes over a new reference (nullptr allowed).
  static Object steal(PyObject* o) { return Object(o); }
  // Adds a reference of its own to a borrowed one.
  static Object borrow(PyObject* o) {
    Py_XINCREF(o);
    return Object(o);
  }

  Object(Object&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  // The old reference is dropped last, so code that its release runs (a
  // finaliser, the cycle collector) never sees a freed object here.
  Object& operator=(Object&& other) noexcept {
    if (this != &other) Py_XDECREF(std::exchange(ptr_, std::exchange(other.ptr_, nullptr)));
    return *this;
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() {
    if (ptr_ != nullptr && !shut_out_of_interpreter()) Py_DECREF(ptr_);
  }

  PyObject* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Gives the reference to the caller (for returning to the interpreter).
  PyObject* release() { return std::exchange(ptr_, nullptr); }
  // Drops the reference, emptying this first (as Py_CLEAR does).
  void reset() { Py_XDECREF(std::exchange(ptr_, nullptr)); }
  // For a collected class's traverse hook (class.h): visits the object held.
  int visit(visitproc visitor, void* arg) const { return ptr_ != nullptr ? visitor(ptr_, arg) : 0; }

 private:
  explicit Object(PyObject* o) : ptr_(o) {}
  PyObject* ptr_ = nullptr;
};

}  // namespace kelvaran::py
