/*
 * Creates a Python exception class once, on first use. Its base is either another ExceptionClass,
 * created first, or a builtin exception. If creation fails, an internal fault is thrown that
 * includes the pending error's description.
 */
#include "binding/exception_class.h"

#include <cstring>
#include <string>

#include "binding/pyerr.h"
#include "util/fault.h"

namespace kelvaran::py {

const char* ExceptionClass::name() const {
  // For "pkg.mod.Err" this gives "Err"; a name without a dot is returned whole.
  const char* dot = std::strrchr(qualified_name_, '.');
  return dot != nullptr ? dot + 1 : qualified_name_;
}

PyObject* ExceptionClass::get() {
  if (PyObject* cls = cell_.peek()) return cls;
  PyObject* cls = cell_.get_or_create([this] { return create(); });
  if (cls == nullptr) {
    std::string message = "Failed to initialize new exception type.";
    const std::string described = describe_and_clear_pending_error();
    if (!described.empty()) message += ": " + described;
    internal_fault(message);
  }
  return cls;
}

PyObject* ExceptionClass::create() {
  // The base comes from its own cell first (it may throw if that fails).
  PyObject* base = base_class_ != nullptr ? base_class_->get() : *builtin_base_;
  // This returns a new class, or nullptr with an error set, which get() turns into the fault.
  return PyErr_NewExceptionWithDoc(qualified_name_, doc_, base, nullptr);
}

}  // namespace kelvaran::py
