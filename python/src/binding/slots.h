// Entries for ClassDecl::slots: the special methods a class may have besides
// its constructor (__repr__, __iter__, __next__). The receiver and borrow
// rules are those of method.h; end the table with {0, nullptr}.
//
//   std::string repr(const PyDataset& self);
//   const PyType_Slot kSlots[] = {repr_slot<repr>(), {0, nullptr}};
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <type_traits>

#include "binding/method.h"

namespace kelvaran::py {

namespace detail {

template <auto Impl>
PyObject* repr_trampoline(PyObject* self) {
  return guard_boundary<PyObject*>(nullptr, [&] {
    using Tr = Traits<Impl>;
    static_assert(Tr::Params::kSize == 0, "__repr__ takes only the receiver");
    return with_receiver<Tr::Recv::kKind, typename Tr::Value>(
        self, [](auto&& v) { return call_impl<Impl>(std::forward<decltype(v)>(v)); });
  });
}

template <class T>
PyObject* iter_self_trampoline(PyObject* self) {
  return guard_boundary<PyObject*>(nullptr, [&] {
    return with_receiver<Receiver::Shared, T>(self, [&](const T&) {
      Py_INCREF(self);
      return self;
    });
  });
}

template <class R>
struct OptionalItem : std::false_type {};
template <class R>
struct OptionalItem<std::optional<R>> : std::true_type {};

// `std::nullopt` ends the iteration: NULL without an exception set.
template <class R>
PyObject* next_item(R&& r) {
  using V = std::remove_cvref_t<R>;
  if constexpr (IsPyResult<V>::value) {
    static_assert(OptionalItem<typename IsPyResult<V>::Value>::value,
                  "__next__ returns PyResult<std::optional<...>>");
    if (!r) {
      std::move(r.error()).restore();
      return nullptr;
    }
    if (!*r) return nullptr;
    return to_python(std::move(**r));
  } else {
    static_assert(OptionalItem<V>::value, "__next__ returns std::optional<...>");
    if (!r) return nullptr;
    return to_python(std::move(*r));
  }
}

template <auto Impl>
PyObject* next_trampoline(PyObject* self) {
  return guard_boundary<PyObject*>(nullptr, [&] {
    using Tr = Traits<Impl>;
    static_assert(Tr::Params::kSize == 0, "__next__ takes only the receiver");
    return with_receiver<Tr::Recv::kKind, typename Tr::Value>(
        self, [](auto&& v) { return next_item(Impl(std::forward<decltype(v)>(v))); });
  });
}

}  // namespace detail

template <auto Impl>
PyType_Slot repr_slot() {
  return {Py_tp_repr, reinterpret_cast<void*>(&detail::repr_trampoline<Impl>)};
}

// __iter__ returning the receiver itself.
template <class T>
PyType_Slot iter_self_slot() {
  return {Py_tp_iter, reinterpret_cast<void*>(&detail::iter_self_trampoline<T>)};
}

template <auto Impl>
PyType_Slot next_slot() {
  return {Py_tp_iternext, reinterpret_cast<void*>(&detail::next_trampoline<Impl>)};
}

}  // namespace kelvaran::py
