// The module's 16 exception classes and the one rule by which an engine Error
// becomes a Python exception. KvarError derives from Exception and is never
// raised itself; the other 15 derive from it. Each class lives in its own
// process-wide cell (binding/exception_class.h), so every import and every
// raise sees the same class object.
#pragma once

#include <span>

#include "binding/exception_class.h"
#include "binding/result.h"
#include "util/error.h"

namespace kelvaran::py {

// The 16 classes in the order the module adds them, KvarError first.
std::span<ExceptionClass* const> module_exception_classes();

// The class an engine error kind is raised as: its own class, except that
// InvalidMagic, UnsupportedVersion and InvalidData share KvarInvalidDataError.
// error_to_python_exception (declared in binding/result.h, where the binding
// layer calls it; defined here) chooses the class through it.
ExceptionClass& exception_class_for(ErrorKind kind);

}  // namespace kelvaran::py
