// Result conversions, one ToPy<T> per C++ result type:
//
//   integers of any width -> int          bool -> bool
//   std::string(_view), std::filesystem::path -> str (undecodable bytes become U+FFFD)
//   byte vectors and spans -> bytes       std::optional<T> -> None or T
//   std::vector<T> -> list                std::pair / std::tuple -> tuple
//   Object -> itself (e.g. from make_instance)
//
// Engine records convert in the engine layer (engine/convert_engine.h).
//
// ToPy<T>::convert(value) returns a new reference, or nullptr with a Python
// error set. A tuple that cannot be created is an internal fault (thrown).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/object.h"
#include "binding/pyerr.h"

namespace kelvaran::py {

template <class T>
struct ToPy;

// A new tuple of `n` empty slots; throws an internal fault when it cannot be made.
PyObject* new_tuple(Py_ssize_t n);
PyObject* bytes_from(std::span<const std::uint8_t> data);

template <class T>
PyObject* to_python(T&& value) {
  return ToPy<std::remove_cvref_t<T>>::convert(std::forward<T>(value));
}

template <std::integral T>
requires(!std::same_as<T, bool>) struct ToPy<T> {
  static PyObject* convert(T v) {
    if constexpr (std::is_signed_v<T>) {
      return PyLong_FromLongLong(static_cast<long long>(v));
    } else {
      return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    }
  }
};
template <>
struct ToPy<bool> {
  static PyObject* convert(bool v) { return PyBool_FromLong(v ? 1 : 0); }
};
template <>
struct ToPy<std::string_view> {
  static PyObject* convert(std::string_view v) { return str_from_utf8_lossy(v); }
};
template <>
struct ToPy<std::string> {
  static PyObject* convert(const std::string& v) { return str_from_utf8_lossy(v); }
};
template <>
struct ToPy<std::filesystem::path> {
  static PyObject* convert(const std::filesystem::path& p) {
    return str_from_utf8_lossy(p.native());
  }
};
template <>
struct ToPy<std::vector<std::uint8_t>> {
  static PyObject* convert(const std::vector<std::uint8_t>& v) { return bytes_from(v); }
};
template <>
struct ToPy<std::span<const std::uint8_t>> {
  static PyObject* convert(std::span<const std::uint8_t> v) { return bytes_from(v); }
};
template <>
struct ToPy<Object> {
  static PyObject* convert(Object v) { return v.release(); }
};
template <class T>
struct ToPy<std::optional<T>> {
  template <class U>
  static PyObject* convert(U&& v) {
    if (!v) Py_RETURN_NONE;
    return to_python(*std::forward<U>(v));
  }
};
template <class T>
requires(!std::same_as<T, std::uint8_t>) struct ToPy<std::vector<T>> {
  template <class V>
  static PyObject* convert(V&& items) {
    Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (auto& item : items) {
      PyObject* o = std::is_rvalue_reference_v<V&&> ? to_python(std::move(item)) : to_python(item);
      if (o == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), i++, o);  // steals
    }
    return list.release();
  }
};
template <class... Ts>
struct ToPy<std::tuple<Ts...>> {
  template <class Tup>
  static PyObject* convert(Tup&& t) {
    Object tuple = Object::steal(new_tuple(sizeof...(Ts)));
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((ok = ok && set(tuple.get(), I, to_python(std::get<I>(std::forward<Tup>(t))))), ...);
    }
    (std::index_sequence_for<Ts...>{});
    return ok ? tuple.release() : nullptr;
  }
  static bool set(PyObject* tuple, std::size_t i, PyObject* item) {
    if (item == nullptr) return false;
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);  // steals
    return true;
  }
};
template <class A, class B>
struct ToPy<std::pair<A, B>> {
  template <class P>
  static PyObject* convert(P&& p) {
    return ToPy<std::tuple<A, B>>::convert(
        std::forward_as_tuple(std::forward<P>(p).first, std::forward<P>(p).second));
  }
};
}  // namespace kelvaran::py
