/*
 * Converts call arguments into native integers, bools, UTF-8 views and byte data, each function
 * returning false with a Python error set. Small unsigned types are read as a C long and then
 * range-checked. The u64 conversion goes through __index__ by hand first. A bool is accepted only
 * as True, False or numpy's bool scalar, which is found by its type's module and name. Any byte
 * data except bytes is copied into the ByteData's owned vector, and the view then points into it.
 */
#include "binding/convert.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "binding/object.h"
#include "binding/pyerr.h"

namespace kelvaran::py {

namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

template <class Small>
bool convert_small_unsigned(PyObject* o, Small& out) {
  // A value of -1 is also a valid result, so only PyErr_Occurred marks a failure. For u8, 300
  // passes this step but fails the range check below.
  const long v = PyLong_AsLong(o);  // uses __index__
  if (v == -1 && PyErr_Occurred()) return false;
  // Checking v < 0 first means only non-negative values are cast to unsigned long.
  if (v < 0 || static_cast<unsigned long>(v) > std::numeric_limits<Small>::max()) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = static_cast<Small>(v);
  return true;
}

// numpy's boolean scalar, recognised by name so numpy need not be importable.
bool is_numpy_bool(PyTypeObject* tp) {
  // A failure to read __module__ or the name is cleared and treated as "not numpy's bool", so the
  // caller raises the plain type mismatch.
  Object module =
      Object::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) ||
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    return false;
  }
  Object name = Object::steal(PyType_GetName(tp));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

bool convert_i64(PyObject* o, std::int64_t& out) {
  static_assert(sizeof(long long) == sizeof(std::int64_t));
  const long long v = PyLong_AsLongLong(o);  // uses __index__
  if (v == -1 && PyErr_Occurred()) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

bool convert_u64(PyObject* o, std::uint64_t& out) {
  static_assert(sizeof(unsigned long long) == sizeof(std::uint64_t));
  // PyLong_AsUnsignedLongLong takes only ints; go through __index__ first.
  Object index = PyLong_Check(o) ? Object::borrow(o) : Object::steal(PyNumber_Index(o));
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All ones is a real result (the u64 maximum), so only a pending error marks a failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<std::uint64_t>(v);
  return true;
}

bool convert_u8(PyObject* o, std::uint8_t& out) { return convert_small_unsigned(o, out); }
bool convert_u16(PyObject* o, std::uint16_t& out) { return convert_small_unsigned(o, out); }

bool convert_bool(PyObject* o, bool& out) {
  if (o == Py_True || o == Py_False) {
    out = o == Py_True;
    return true;
  }
  PyTypeObject* tp = Py_TYPE(o);
  if (!is_numpy_bool(tp)) {
    set_type_mismatch(o, "bool");
    return false;
  }
  // A numpy bool without a truth slot gets its own TypeError. PyErr_Clear drops any error left by
  // reading the type name before this one is set.
  if (tp->tp_as_number == nullptr || tp->tp_as_number->nb_bool == nullptr) {
    Object name = Object::steal(PyType_GetName(tp));
    const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("object of type '{}' does not define a '__bool__' conversion",
                                text != nullptr ? text : "<failed to extract type name>")
                        .c_str());
    return false;
  }
  // nb_bool returns a negative value with an error set, and that error is passed on.
  const int truth = tp->tp_as_number->nb_bool(o);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool convert_str(PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) {
    set_type_mismatch(o, "str");
    return false;
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &len);  // lone surrogates: UnicodeEncodeError
  if (utf8 == nullptr) return false;
  out = std::string_view(utf8, static_cast<std::size_t>(len));
  return true;
}

bool convert_byte_data_copied(PyObject* o, ByteData& out, std::size_t item_limit) {
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    // A bytearray is copied rather than viewed, because Python code could resize its buffer while
    // the call runs.
    out.owned_.assign(p, p + PyByteArray_GET_SIZE(o));
    out.view_ = out.owned_;
    return true;
  }
  if (PyUnicode_Check(o)) {
    // A str is a sequence, but it is rejected outright instead of having its characters walked.
    PyErr_SetString(PyExc_TypeError, "cannot extract a `str` into a byte sequence");
    return false;
  }
  if (!PySequence_Check(o)) {
    set_type_mismatch(o, "Sequence");
    return false;
  }
  Object iter = Object::steal(PyObject_GetIter(o));
  if (!iter) return false;
  std::vector<std::uint8_t> data;
  // With item_limit 5, an 8-item list yields 5 bytes, and the caller's size check then rejects it.
  while (data.size() < item_limit) {
    Object item = Object::steal(PyIter_Next(iter.get()));
    if (!item) {
      // PyIter_Next returns null both at the end of the sequence and on an error.
      if (PyErr_Occurred()) return false;
      break;
    }
    std::uint8_t byte = 0;
    if (!convert_u8(item.get(), byte)) return false;
    data.push_back(byte);
  }
  // out changes only after every item has converted, so a failure leaves it as it was.
  out.owned_ = std::move(data);
  out.view_ = out.owned_;
  return true;
}

std::vector<std::uint8_t> ByteData::to_owned() && {
  // Non-empty owned_ means the data was copied already. An empty view returns the empty vector.
  // Only a view of a bytes object is copied here.
  if (!owned_.empty() || view_.empty()) return std::move(owned_);
  return std::vector<std::uint8_t>(view_.begin(), view_.end());
}

}  // namespace kelvaran::py
