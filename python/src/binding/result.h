// PyResult<T>: what every native method body returns, the value or the
// Python exception it fails with. An engine Error converts implicitly, through
// error_to_python_exception, so bodies can `return std::move(r).error();`.
#pragma once

#include <expected>
#include <utility>

#include "binding/pyerr.h"
#include "util/error.h"

namespace kelvaran::py {

// The one rule by which an engine Error becomes a Python exception, defined
// with the module's exception classes (engine/exceptions.cpp): consumes `error` and
// returns a deferred exception of the class its kind maps to, carrying its
// display text. Nothing is created in the interpreter until the method
// returns the failure (PyErr::restore); then exc.args is the 1-tuple of the
// display text. Cannot fail for a valid Error.
PyErr error_to_python_exception(Error error);

template <class T>
class [[nodiscard]] PyResult : public std::expected<T, PyErr> {
  using Base = std::expected<T, PyErr>;

 public:
  using Base::Base;
  // User-provided, so that `return {};` only constructs: with a defaulted
  // one, value-initialisation first zeroes the whole object, the error's
  // room included, on every call that succeeds.
  PyResult() : Base() {}
  PyResult(PyErr e) : Base(std::unexpect, std::move(e)) {}
  PyResult(Error e) : Base(std::unexpect, error_to_python_exception(std::move(e))) {}
};

template <class T>
struct IsPyResult : std::false_type {};
template <class T>
struct IsPyResult<PyResult<T>> : std::true_type {
  using Value = T;
};

}  // namespace kelvaran::py
