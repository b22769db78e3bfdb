/*
 * Carries a Python exception to a method's return in one of four forms: references taken from the
 * interpreter, a built-in class with a message, a module class cell with a message, or an internal
 * fault. Factories fill only their own kind's fields, moves empty the source's owned references,
 * and restore() on an rvalue sets the error indicator.
 */
#include "binding/pyerr.h"

#include <utility>

#include <fmt/format.h>

#include "binding/exception_class.h"
#include "binding/fault.h"
#include "binding/finalizing.h"
#include "binding/object.h"

namespace kelvaran::py {

PyErr PyErr::fetch() {
  PyErr e(Kind::Fetched);
  // PyErr_Fetch hands over owned references and clears the indicator; when nothing is pending, all
  // three stay null, so the discarded e releases nothing.
  PyErr_Fetch(&e.type_, &e.value_, &e.traceback_);
  if (e.type_ == nullptr) return internal_fault("an operation failed without setting an exception");
  return e;
}

PyErr PyErr::builtin(PyObject* type, std::string message) {
  PyErr e(Kind::Builtin);
  e.builtin_type_ = type;
  e.message_ = std::move(message);
  return e;
}

PyErr PyErr::deferred(ExceptionClass& cls, std::string message) {
  PyErr e(Kind::Deferred);
  e.deferred_class_ = &cls;
  e.message_ = std::move(message);
  return e;
}

PyErr PyErr::internal_fault(std::string message) {
  PyErr e(Kind::Fault);
  e.message_ = std::move(message);
  return e;
}

// Only the fetched references are owned, so the source's are exchanged for null and its destructor
// releases nothing; the borrowed class and cell pointers are copied.
PyErr::PyErr(PyErr&& other) noexcept
    : kind_(other.kind_),
      type_(std::exchange(other.type_, nullptr)),
      value_(std::exchange(other.value_, nullptr)),
      traceback_(std::exchange(other.traceback_, nullptr)),
      builtin_type_(other.builtin_type_),
      deferred_class_(other.deferred_class_),
      message_(std::move(other.message_)) {}

PyErr& PyErr::operator=(PyErr&& other) noexcept {
  if (this != &other) {
    // Drops this object's own references first; overwriting the pointers without it would leak
    // them.
    clear();
    kind_ = other.kind_;
    type_ = std::exchange(other.type_, nullptr);
    value_ = std::exchange(other.value_, nullptr);
    traceback_ = std::exchange(other.traceback_, nullptr);
    builtin_type_ = other.builtin_type_;
    deferred_class_ = other.deferred_class_;
    message_ = std::move(other.message_);
  }
  return *this;
}

PyErr::~PyErr() {
  // A thread that the interpreter's end unwinds leaves its references alone.
  if (!shut_out_of_interpreter()) clear();
}

void PyErr::clear() {
  Py_CLEAR(type_);
  Py_CLEAR(value_);
  Py_CLEAR(traceback_);
}

void PyErr::restore() && {
  switch (kind_) {
    case Kind::Fetched:
      // PyErr_Restore steals the references, so the fields are nulled to keep the destructor from
      // releasing them a second time.
      PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                    std::exchange(traceback_, nullptr));
      return;
    case Kind::Builtin:
    case Kind::Deferred: {
      // Fetch the class first: creating it runs Python code and must not see
      // a half-raised exception.
      PyObject* cls = kind_ == Kind::Builtin ? builtin_type_ : deferred_class_->get();
      Object text = Object::steal(str_from_utf8_lossy(message_));
      if (!text) return;  // the decoding error stands
      PyErr_SetObject(cls, text.get());
      return;
    }
    case Kind::Fault: raise_internal_fault(message_); return;
  }
}

void set_type_mismatch(PyObject* obj, std::string_view expected) {
  if (obj == Py_None) {
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("'None' is not an instance of '{}'", expected).c_str());
    return;
  }
  // Stays in place when the qualified name cannot be fetched or read as UTF-8; for an int and
  // expected 'Dataset' the result is "'int' object is not an instance of 'Dataset'".
  std::string actual = "<failed to extract type name>";
  Object qualname = Object::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (qualname && PyUnicode_Check(qualname.get())) {
    Py_ssize_t len = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(qualname.get(), &len)) {
      actual.assign(s, static_cast<std::size_t>(len));
    }
  }
  // Discards any error left by the name lookup, so the TypeError below is the one that stays set.
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError,
                  fmt::format("'{}' object is not an instance of '{}'", actual, expected).c_str());
}

PyObject* str_from_utf8_lossy(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

std::string describe_and_clear_pending_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return {};
  // Normalizing makes value an instance of type, so str() gives its message; for example,
  // ValueError('bad') yields "ValueError: bad".
  PyErr_NormalizeException(&type, &value, &tb);
  Object t = Object::steal(type), v = Object::steal(value), b = Object::steal(tb);
  std::string out = "<unknown exception>";
  if (t && PyType_Check(t.get())) out = reinterpret_cast<PyTypeObject*>(t.get())->tp_name;
  if (v) {
    Object s = Object::steal(PyObject_Str(v.get()));
    const char* text = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (text != nullptr) {
      out += ": ";
      out += text;
    }
  }
  PyErr_Clear();
  return out;
}

void report_unraisable(PyObject* context) {
  // Returns without reporting when nothing is pending, so callers need not check first.
  if (PyErr_Occurred() == nullptr) return;
  PyErr_WriteUnraisable(context);
}

}  // namespace kelvaran::py
