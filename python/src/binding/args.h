// Argument binding: matches the positional and keyword arguments of a call to
// the parameters of a text signature, into a caller-provided array of
// borrowed references (nullptr for each omitted parameter), without touching
// the heap. Binding failures are TypeErrors worded as CPython words them for
// its own functions, naming the function "Class.method()".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <string_view>

#include "binding/signature.h"

namespace kelvaran::py {

// What error messages call the function: "<owner>.<function>()", or
// "<function>()" when there is no owner (module-level functions).
struct CallSite {
  const char* owner;
  std::string_view function;
};

// Vector call: args[0..nargs) positional, then one value per name in
// `kwnames` (a tuple of str, or nullptr). `out` has params.size() slots, all
// nullptr on entry. False with a TypeError set on failure.
bool bind_vector_args(const CallSite& site, std::span<const Param> params, std::size_t positional,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Classic call (constructors): a tuple and a dict (or nullptr).
bool bind_tuple_args(const CallSite& site, std::span<const Param> params, std::size_t positional,
                     PyObject* args, PyObject* kwargs, PyObject** out);

// Turns the pending conversion error of argument `name` into what the caller
// sees: a TypeError, or an instance of a subclass, becomes a new TypeError
// "argument '<name>': <message>" whose __cause__ is the original; any other
// error stays as it is.
void wrap_argument_error(std::string_view name);

}  // namespace kelvaran::py
