// A Python exception on its way to the interpreter. Binding code returns a
// PyErr instead of leaving the error indicator set, so nothing that runs
// between the failure and the method's return (destructors, borrow releases)
// can clobber or observe it; restore() hands it over at the very end.
//
// A PyErr owns the references it holds; create, move and destroy it only
// with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvaran::py {

class ExceptionClass;

class PyErr {
 public:
  // Takes the pending Python exception out of the interpreter. If none is
  // pending (a bug of the caller), an internal fault stands in for it.
  static PyErr fetch();
  // An exception of a built-in class (PyExc_RuntimeError, ...), made when
  // restored, whose only argument is `message`.
  static PyErr builtin(PyObject* type, std::string message);
  // An exception of one of the module's own classes: the class is fetched
  // from its cell (created if still missing) and instantiated with `message`
  // only when restored.
  static PyErr deferred(ExceptionClass& cls, std::string message);
  // The binding layer's internal-fault exception (kelvaran.InternalFault).
  static PyErr internal_fault(std::string message);

  PyErr(PyErr&& other) noexcept;
  PyErr& operator=(PyErr&& other) noexcept;
  PyErr(const PyErr&) = delete;
  PyErr& operator=(const PyErr&) = delete;
  ~PyErr();

  // Sets the interpreter's error indicator to this exception. May throw
  // kelvaran::InternalFault if the class cannot be created; callers run it
  // inside the C++/Python boundary guard.
  void restore() &&;

 private:
  enum class Kind : std::uint8_t { Fetched, Builtin, Deferred, Fault };
  explicit PyErr(Kind kind) : kind_(kind) {}
  void clear();

  Kind kind_;
  // Fetched: the three owned references of PyErr_Fetch.
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
  // Builtin: borrowed (built-in classes live forever).
  PyObject* builtin_type_ = nullptr;
  // Deferred: a cell that lives forever.
  ExceptionClass* deferred_class_ = nullptr;
  std::string message_;
};

inline PyErr runtime_error(std::string message) {
  return PyErr::builtin(PyExc_RuntimeError, std::move(message));
}
inline PyErr type_error(std::string message) {
  return PyErr::builtin(PyExc_TypeError, std::move(message));
}
inline PyErr value_error(std::string message) {
  return PyErr::builtin(PyExc_ValueError, std::move(message));
}
inline PyErr overflow_error(std::string message) {
  return PyErr::builtin(PyExc_OverflowError, std::move(message));
}

// Sets the type-mismatch TypeError for `obj` not being a `expected`:
// "'<qualname>' object is not an instance of '<expected>'" ("'None' is not an
// instance of '<expected>'" for None).
void set_type_mismatch(PyObject* obj, std::string_view expected);

// A Python str from UTF-8 text; undecodable bytes become U+FFFD. New
// reference, or nullptr with a Python error set.
PyObject* str_from_utf8_lossy(std::string_view text);

// "<TypeName>: <str(value)>" of the pending Python error, which is cleared.
// Empty when none is pending.
std::string describe_and_clear_pending_error();

// Reports the pending Python error through sys.unraisablehook (CPython's
// hook for exceptions that cannot be raised) and clears it. `context` is the
// object the report names, or nullptr.
void report_unraisable(PyObject* context);

}  // namespace kelvaran::py
