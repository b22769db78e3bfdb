// Internal faults at the Python boundary. Inside the module an internal fault
// is the C++ exception kelvaran::InternalFault (util/fault.h); it must never
// cross into CPython. Every function that CPython calls runs its body through
// guard_boundary(), which turns any escaping C++ exception into the Python
// exception kelvaran.InternalFault. That class derives from BaseException, not
// Exception, so ordinary `except Exception` clauses let it through; it is
// created once per process and is not a module attribute.
//
// The one exception that is not turned into a Python error is the forced
// unwind that ends a thread when the interpreter finalizes (finalizing.h):
// it passes on untouched, so the guard and the trampolines that use it are
// not noexcept.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string_view>

#include "binding/exception_class.h"
#include "util/fault.h"

namespace kelvaran::py {

// The cell of kelvaran.InternalFault.
ExceptionClass& internal_fault_class();

// Sets kelvaran.InternalFault(message) as the pending Python error. Never
// throws: if even that class cannot be made, a SystemError carries the text.
void raise_internal_fault(std::string_view message) noexcept;

// Runs `body` and returns its result; a C++ exception escaping it becomes the
// pending Python exception and `on_error` is returned instead. The forced
// unwind of a thread that the interpreter's end stops is let through before
// anything touches the C API: that thread no longer holds the lock.
template <class R, class Body>
R guard_boundary(R on_error, Body&& body) {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const InternalFault& fault) {
    raise_internal_fault(fault.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown C++ exception");
  }
  return on_error;
}

}  // namespace kelvaran::py
