/*
 * Keeps the one kelvaran.InternalFault class cell and raises it with a message, falling back to
 * SystemError when the class cannot be created.
 */
#include "binding/fault.h"

#include <string>

#include "binding/object.h"
#include "binding/pyerr.h"

namespace kelvaran::py {

ExceptionClass& internal_fault_class() {
  // A function-local static, built on the first call and kept for the process.
  static ExceptionClass cls(
      "kelvaran.InternalFault",
      "Raised when kelvaran finds an internal fault: a check that cannot fail in\n"
      "correct operation did fail.\n\n"
      "Like SystemExit, it derives from BaseException so that ordinary\n"
      "`except Exception` clauses do not swallow it.",
      &PyExc_BaseException);
  return cls;
}

void raise_internal_fault(std::string_view message) noexcept {
  try {
    PyObject* cls = internal_fault_class().get();
    Object text = Object::steal(str_from_utf8_lossy(message));
    if (text) PyErr_SetObject(cls, text.get());
  } catch (...) {
    const std::string text(message);
    PyErr_SetString(PyExc_SystemError, text.c_str());
  }
}

}  // namespace kelvaran::py
