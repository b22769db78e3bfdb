// Argument conversions, one FromPy<T> per accepted C++ parameter type:
//
//   std::int64_t          int or __index__; CPython's OverflowError outside i64
//   std::uint64_t         int or __index__; CPython's OverflowError for < 0 or too large
//   std::uint8_t/uint16_t int or __index__; "out of range integral type conversion
//                         attempted" outside the range (CPython's own error beyond C long)
//   bool                  True/False, or numpy's bool scalar through its truth slot
//   std::string_view      str and subclasses as UTF-8 (valid for the call); std::string copies
//   ByteData              bytes (viewed), bytearray (copied), any other sequence of u8;
//                         its FromPy lives with the class layer, which knows how many
//                         items a sequence may give (engine/convert_engine.h)
//   PyObject*             any object, borrowed for the call
//   std::optional<T>      None, or a T
//   Shared<T>             an instance of T's class, held under a shared borrow
//
// FromPy<T>::convert(obj, out) returns false with a Python error set. The
// method trampolines add the "argument '<name>': " prefix to TypeErrors.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/borrow.h"
#include "binding/class.h"

namespace kelvaran::py {

template <class T>
struct FromPy;

class ByteData;
bool convert_byte_data(PyObject* o, ByteData& out, std::size_t item_limit);
bool convert_byte_data_copied(PyObject* o, ByteData& out, std::size_t item_limit);

// Byte data of one call. A bytes argument is viewed in place (the caller
// keeps it alive for the call); everything else is copied into owned_, which
// the view then points into. Move-only so the view never dangles.
class ByteData {
 public:
  ByteData() = default;
  ByteData(ByteData&&) noexcept = default;
  ByteData& operator=(ByteData&&) noexcept = default;
  ByteData(const ByteData&) = delete;
  ByteData& operator=(const ByteData&) = delete;

  std::span<const std::uint8_t> bytes() const { return view_; }
  // An owned copy; no second copy when the data was copied already.
  std::vector<std::uint8_t> to_owned() &&;

 private:
  friend bool convert_byte_data(PyObject* o, ByteData& out, std::size_t item_limit);
  friend bool convert_byte_data_copied(PyObject* o, ByteData& out, std::size_t item_limit);
  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> owned_;
};

// An argument that is an instance of T's class, held under a shared borrow
// until the call ends.
template <class T>
class Shared {
 public:
  Shared() = default;
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  PyObject* object() const { return object_; }

 private:
  friend struct FromPy<Shared<T>>;
  const T* value_ = nullptr;
  PyObject* object_ = nullptr;
  SharedGuard guard_;
};

bool convert_i64(PyObject* o, std::int64_t& out);
bool convert_u64(PyObject* o, std::uint64_t& out);
bool convert_u8(PyObject* o, std::uint8_t& out);
bool convert_u16(PyObject* o, std::uint16_t& out);
bool convert_bool(PyObject* o, bool& out);
bool convert_str(PyObject* o, std::string_view& out);
// A sequence other than bytes or bytearray gives at most `item_limit` items;
// the rest is never walked, so a caller's own size check (one item past its
// largest accepted size) sees the data is too long without the whole of it
// being converted or allocated. The sequence's length is never used to
// presize anything: a sequence may lie about it. Bytes, the usual argument,
// are viewed inline; everything else is copied by convert_byte_data_copied.
inline bool convert_byte_data(PyObject* o, ByteData& out, std::size_t item_limit) {
  if (PyBytes_Check(o)) {
    out.owned_.clear();
    out.view_ = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                 static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
    return true;
  }
  return convert_byte_data_copied(o, out, item_limit);
}

// An int of at most one digit, the usual timestamp, read straight from its
// digit as PyLong_AsLongLong reads it; false, with nothing set, for any other
// object, which convert_i64 then converts with CPython's own errors.
inline bool convert_one_digit_int(PyObject* o, std::int64_t& out) {
#if PY_VERSION_HEX < 0x030C0000
  if (!PyLong_Check(o)) return false;
  const Py_ssize_t size = Py_SIZE(o);
  if (size == 0) {
    out = 0;
    return true;
  }
  if (size != 1 && size != -1) return false;
  const auto digit = static_cast<std::int64_t>(reinterpret_cast<PyLongObject*>(o)->ob_digit[0]);
  out = size == 1 ? digit : -digit;
  return true;
#else
  (void)o;
  (void)out;
  return false;
#endif
}

template <>
struct FromPy<std::int64_t> {
  static bool convert(PyObject* o, std::int64_t& out) {
    return convert_one_digit_int(o, out) || convert_i64(o, out);
  }
};
template <>
struct FromPy<std::uint64_t> {
  static bool convert(PyObject* o, std::uint64_t& out) { return convert_u64(o, out); }
};
template <>
struct FromPy<std::uint8_t> {
  static bool convert(PyObject* o, std::uint8_t& out) { return convert_u8(o, out); }
};
template <>
struct FromPy<std::uint16_t> {
  static bool convert(PyObject* o, std::uint16_t& out) { return convert_u16(o, out); }
};
template <>
struct FromPy<bool> {
  static bool convert(PyObject* o, bool& out) { return convert_bool(o, out); }
};
template <>
struct FromPy<std::string_view> {
  static bool convert(PyObject* o, std::string_view& out) { return convert_str(o, out); }
};
template <>
struct FromPy<std::string> {
  static bool convert(PyObject* o, std::string& out) {
    std::string_view v;
    if (!convert_str(o, v)) return false;
    out.assign(v);
    return true;
  }
};
template <>
struct FromPy<PyObject*> {
  static bool convert(PyObject* o, PyObject*& out) {
    out = o;
    return true;
  }
};
template <class T>
struct FromPy<std::optional<T>> {
  static bool convert(PyObject* o, std::optional<T>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    return FromPy<T>::convert(o, out.emplace());
  }
};
template <class T>
struct FromPy<Shared<T>> {
  static bool convert(PyObject* o, Shared<T>& out) {
    const T* value = downcast<T>(o);
    if (value == nullptr) return false;
    SharedGuard guard(Layout<T>::flag(o));
    if (!guard.held()) {
      PyErr_SetString(PyExc_RuntimeError, kAlreadyMutablyBorrowed);
      return false;
    }
    out.value_ = value;
    out.object_ = o;
    out.guard_ = std::move(guard);
    return true;
  }
};

}  // namespace kelvaran::py
