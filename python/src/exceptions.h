// The module's 16 exception classes and the one rule by which an engine Error
// becomes a Python exception. KvarError derives from Exception and is never
// raised itself; the other 15 derive from it. Each class lives in its own
// process-wide cell (binding/exception_class.h), so every import and every
// raise sees the same class object.
#pragma once

#include <span>

#include "binding/exception_class.h"
#include "binding/pyerr.h"
#include "util/error.h"

namespace kelvaran::py {

// The 16 classes in the order the module adds them, KvarError first.
std::span<ExceptionClass* const> module_exception_classes();

// The class an engine error kind is raised as.
ExceptionClass& exception_class_for(ErrorKind kind);

// Consumes `error` and returns a deferred exception: the class chosen by its
// kind and its display text. Nothing is created in the interpreter until the
// method returns the failure (PyErr::restore); then exc.args is the 1-tuple
// of the display text. Cannot fail.
PyErr error_to_python_exception(Error error);

}  // namespace kelvaran::py
