// Method, getter, constructor and slot entries for a class's static tables.
//
// An entry is built from an implementation function and, for callables, a
// docstring held in a constexpr char array whose text signature names the
// parameters (signature.h). The kind of receiver is read from the
// implementation's first parameter:
//
//   T&             instance method, exclusive borrow of the receiver
//   Exclusive<T>   instance method, exclusive borrow that it may end early
//   const T&       instance method (and getters, __repr__), shared borrow
//   SharedSelf<T>  instance method, shared borrow, with the object itself
//   Unborrowed<T>  instance method, no borrow
//   ClassArg<T>    class method (the class argument is ignored)
//   anything else  no receiver (a module-level function)
//
// The remaining parameters are converted by FromPy (convert.h) in signature
// order; omitted ones take the signature's default, checked against the C++
// type at compile time. The result goes through ToPy (to_python.h); an
// implementation may return a plain value, void, or PyResult<...>.
//
// Every call: bind the arguments into a stack array, check the receiver's
// type, take the borrow, convert, call, convert the result, release the
// borrow. No heap allocation besides what the conversions themselves need,
// and no C++ exception ever reaches CPython (guard_boundary), only the
// forced unwind that ends a thread at the interpreter's end (finalizing.h).
//
//   constexpr char kWriteDoc[] = "write($self, timestamp, data)\n--\n\nWrite a record.";
//   PyResult<void> write(PyDataset& self, std::int64_t timestamp, ByteData data);
//   PyMethodDef kMethods[] = {method<write, kWriteDoc>(), {}};
//   PyGetSetDef kGetters[] = {getter<data_dir>("data_dir", "Base directory."), {}};
//
// A getter that returns one member, reached from the receiver through a path
// of members, names the path instead of an implementation function:
//
//   getter<&PyDataSetInfo::inspect, &DatasetInspect::name>("name", "Dataset name")
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/args.h"
#include "binding/borrow.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/fault.h"
#include "binding/result.h"
#include "binding/signature.h"
#include "binding/to_python.h"

namespace kelvaran::py {

// The class argument of a class method (never looked at: no subclasses).
template <class T>
struct ClassArg {};

// A receiver under the exclusive borrow, for a method that runs Python code
// once it is done with the value (a write's wake callbacks): it ends the
// borrow first, so that the threads that code lets run find the object
// free. `value` must not be used after end_borrow().
template <class T>
struct Exclusive {
  T& value;
  ExclusiveGuard& guard;
  void end_borrow() const { guard.release(); }
};

// A receiver under a shared borrow together with the object itself, for
// methods that return self (calls chain) and still count as using it.
template <class T>
struct SharedSelf {
  PyObject* self;
  const T& value;
};

// A receiver taken without a borrow (the type is still checked), for methods
// that must not be refused while a call is running, such as returning self.
// `value` may be read only where no other call can be changing it.
template <class T>
struct Unborrowed {
  PyObject* self;
  T* value;
};

namespace detail {

template <class T>
concept NativeClass = requires {
  T::py_class;
};

enum class Receiver { None, Exclusive, EndableExclusive, Shared, SharedSelf, Unborrowed, Class };

template <class First>
struct ReceiverOf {
  static constexpr Receiver kKind = Receiver::None;
};
template <NativeClass T>
struct ReceiverOf<T&> {
  static constexpr Receiver kKind = Receiver::Exclusive;
  using Value = T;
};
template <NativeClass T>
struct ReceiverOf<Exclusive<T>> {
  static constexpr Receiver kKind = Receiver::EndableExclusive;
  using Value = T;
};
template <NativeClass T>
struct ReceiverOf<const T&> {
  static constexpr Receiver kKind = Receiver::Shared;
  using Value = T;
};
template <NativeClass T>
struct ReceiverOf<SharedSelf<T>> {
  static constexpr Receiver kKind = Receiver::SharedSelf;
  using Value = T;
};
template <NativeClass T>
struct ReceiverOf<Unborrowed<T>> {
  static constexpr Receiver kKind = Receiver::Unborrowed;
  using Value = T;
};
template <NativeClass T>
struct ReceiverOf<ClassArg<T>> {
  static constexpr Receiver kKind = Receiver::Class;
  using Value = T;
};

template <class... A>
struct TypeList {
  static constexpr std::size_t kSize = sizeof...(A);
};

// Splits an implementation's parameters into the receiver and the rest.
template <class R, class... A>
struct Split {
  using Recv = ReceiverOf<void>;
  using Value = void;
  using Params = TypeList<A...>;
  static constexpr bool kHasReceiver = false;
};
template <class R, class A0, class... A>
requires(ReceiverOf<A0>::kKind != Receiver::None) struct Split<R, A0, A...> {
  using Recv = ReceiverOf<A0>;
  using Value = typename Recv::Value;
  using Params = TypeList<A...>;
  static constexpr bool kHasReceiver = true;
};

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> : Split<R, A...> {
  using Ret = R;
};

template <auto Impl>
using Traits = FnTraits<decltype(Impl)>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

// The signature's default for a parameter of type V, checked at compile time.
template <class V, DefaultKind K, std::int64_t Int>
void apply_default(V& out) {
  if constexpr (K == DefaultKind::Required) {
    // Unreachable: binding refuses a call that omits a required parameter.
  } else if constexpr (std::is_same_v<V, PyObject*>) {
    static_assert(K != DefaultKind::Int, "object parameters take None/True/False");
    out = K == DefaultKind::None ? Py_None : K == DefaultKind::True ? Py_True : Py_False;
  } else if constexpr (K == DefaultKind::None) {
    static_assert(IsOptional<V>::value, "a None default needs a std::optional parameter");
    out.reset();
  } else if constexpr (IsOptional<V>::value) {
    typename IsOptional<V>::Inner inner{};
    apply_default<typename IsOptional<V>::Inner, K, Int>(inner);
    out = std::move(inner);
  } else if constexpr (K == DefaultKind::True || K == DefaultKind::False) {
    static_assert(std::is_same_v<V, bool>, "a True/False default needs a bool parameter");
    out = K == DefaultKind::True;
  } else {
    static_assert(std::is_integral_v<V> && !std::is_same_v<V, bool>,
                  "an integer default needs an integer parameter");
    static_assert(std::in_range<V>(Int), "integer default out of the parameter's range");
    out = static_cast<V>(Int);
  }
}

template <const auto& Doc, std::size_t I, class V>
bool convert_param(PyObject* o, V& out) {
  constexpr Param kParam = SignatureOf<Doc>::value.params[I];
  if (o == nullptr) {
    apply_default<V, kParam.default_kind, kParam.default_int>(out);
    return true;
  }
  if (FromPy<V>::convert(o, out)) return true;
  wrap_argument_error(kParam.name);
  return false;
}

// Hands a result (or its failure) to the interpreter.
template <class R>
PyObject* finish(R&& r) {
  using V = std::remove_cvref_t<R>;
  if constexpr (IsPyResult<V>::value) {
    if (!r) {
      std::move(r.error()).restore();
      return nullptr;
    }
    if constexpr (std::is_void_v<typename IsPyResult<V>::Value>) {
      Py_RETURN_NONE;
    } else {
      return to_python(std::move(*r));
    }
  } else {
    return to_python(std::forward<R>(r));
  }
}

template <auto Impl, class... A>
PyObject* call_impl(A&&... args) {
  if constexpr (std::is_void_v<typename Traits<Impl>::Ret>) {
    Impl(std::forward<A>(args)...);
    Py_RETURN_NONE;
  } else {
    return finish(Impl(std::forward<A>(args)...));
  }
}

// Checks the receiver and takes its borrow, then calls f with the receiver
// argument for the implementation (none for functions).
template <Receiver K, class T, class F>
PyObject* with_receiver(PyObject* self, F&& f) {
  if constexpr (K == Receiver::None) {
    return f();
  } else if constexpr (K == Receiver::Class) {
    return f(ClassArg<T>{});
  } else {
    T* value = downcast<T>(self);
    if (value == nullptr) return nullptr;
    if constexpr (K == Receiver::Unborrowed) {
      return f(Unborrowed<T>{self, value});
    } else if constexpr (K == Receiver::Exclusive || K == Receiver::EndableExclusive) {
      ExclusiveGuard guard(Layout<T>::flag(self));
      if (!guard.held()) {
        PyErr_SetString(PyExc_RuntimeError, kAlreadyBorrowed);
        return nullptr;
      }
      if constexpr (K == Receiver::EndableExclusive) {
        return f(Exclusive<T>{*value, guard});
      } else {
        return f(*value);
      }
    } else {
      SharedGuard guard(Layout<T>::flag(self));
      if (!guard.held()) {
        PyErr_SetString(PyExc_RuntimeError, kAlreadyMutablyBorrowed);
        return nullptr;
      }
      if constexpr (K == Receiver::SharedSelf) {
        return f(SharedSelf<T>{self, *value});
      } else {
        return f(static_cast<const T&>(*value));
      }
    }
  }
}

// Converts the bound arguments in signature order (the first failure ends
// the call) and passes them to `call`.
template <const auto& Doc, class... P, class Call>
PyObject* convert_and_call(PyObject* const* slots, TypeList<P...>, Call&& call) {
  std::tuple<std::remove_cvref_t<P>...> values;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (convert_param<Doc, I>(slots[I], std::get<I>(values)) && ...);
  }
  (std::index_sequence_for<P...>{});
  if (!ok) return nullptr;
  return std::apply([&](auto&... v) { return call(std::move(v)...); }, values);
}

// The call site named by binding errors.
template <auto Impl>
const char* owner_name() {
  if constexpr (std::is_void_v<typename Traits<Impl>::Value>) {
    return nullptr;
  } else {
    return Traits<Impl>::Value::py_class.name();
  }
}

template <auto Impl, const auto& Doc>
PyObject* invoke(PyObject* self, PyObject* const* slots) {
  using Tr = Traits<Impl>;
  static_assert(Tr::Params::kSize == SignatureOf<Doc>::kCount,
                "the text signature and the implementation have different parameters");
  return with_receiver<Tr::Recv::kKind, typename Tr::Value>(self, [&](auto&&... receiver) {
    return convert_and_call<Doc>(slots, typename Tr::Params{}, [&](auto&&... args) {
      return call_impl<Impl>(std::forward<decltype(receiver)>(receiver)...,
                             std::forward<decltype(args)>(args)...);
    });
  });
}

template <auto Impl, const auto& Doc>
PyObject* fastcall_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guard_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    using Sig = SignatureOf<Doc>;
    std::array<PyObject*, Sig::kCount> slots{};
    // Every parameter by position and no keyword, the common call: nothing
    // can be missing or extra, so the binder has nothing to check.
    if (kwnames == nullptr && Sig::value.positional == Sig::kCount &&
        static_cast<std::size_t>(nargs) == Sig::kCount) {
      std::copy(args, args + nargs, slots.data());
      return invoke<Impl, Doc>(self, slots.data());
    }
    const CallSite site{owner_name<Impl>(), Sig::value.function};
    if (!bind_vector_args(site, Sig::value.params, Sig::value.positional, args, nargs, kwnames,
                          slots.data())) {
      return nullptr;
    }
    return invoke<Impl, Doc>(self, slots.data());
  });
}

template <auto Impl, const auto& Doc>
PyObject* noargs_trampoline(PyObject* self, PyObject*) {
  return guard_boundary<PyObject*>(nullptr, [&] { return invoke<Impl, Doc>(self, nullptr); });
}

template <auto Impl, const auto& Doc>
PyObject* new_trampoline(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    using Tr = Traits<Impl>;
    using Sig = SignatureOf<Doc>;
    using Made = typename IsPyResult<typename Tr::Ret>::Value;
    static_assert(!Tr::kHasReceiver && IsPyResult<typename Tr::Ret>::value,
                  "a constructor takes no receiver and returns PyResult<T>");
    static_assert(Tr::Params::kSize == Sig::kCount,
                  "the text signature and the implementation have different parameters");
    std::array<PyObject*, Sig::kCount> slots{};
    const CallSite site{Made::py_class.name(), "__new__"};
    if (!bind_tuple_args(site, Sig::value.params, Sig::value.positional, args, kwargs,
                         slots.data())) {
      return nullptr;
    }
    return convert_and_call<Doc>(slots.data(), typename Tr::Params{}, [](auto&&... a) -> PyObject* {
      PyResult<Made> value = Impl(std::forward<decltype(a)>(a)...);
      if (!value) {
        std::move(value.error()).restore();
        return nullptr;
      }
      return finish(make_instance<Made>(std::move(*value)));
    });
  });
}

template <auto Impl>
PyObject* getter_trampoline(PyObject* self, void*) {
  return guard_boundary<PyObject*>(nullptr, [&] {
    static_assert(Traits<Impl>::Recv::kKind == Receiver::Shared && Traits<Impl>::Params::kSize == 0,
                  "a getter takes only `const T&`");
    return with_receiver<Receiver::Shared, typename Traits<Impl>::Value>(
        self, [](const auto& v) { return call_impl<Impl>(v); });
  });
}

template <class M>
struct MemberPointer;
template <class C, class V>
struct MemberPointer<V C::*> {
  using Class = C;
  using Value = V;
};

// Whether each member of the path is one of the value the one before it
// names.
template <auto First, auto... Rest>
constexpr bool is_member_path() {
  if constexpr (sizeof...(Rest) == 0) {
    return true;
  } else {
    return []<auto Next, auto... After>() {
      return std::is_same_v<typename MemberPointer<decltype(First)>::Value,
                            typename MemberPointer<decltype(Next)>::Class> &&
             is_member_path<Next, After...>();
    }
    .template operator()<Rest...>();
  }
}

// The implementation of a member-path getter: the member itself, converted
// by the ToPy of its own type.
template <auto First, auto... Rest>
const auto& read_member(const typename MemberPointer<decltype(First)>::Class& owner) {
  if constexpr (sizeof...(Rest) == 0) {
    return owner.*First;
  } else {
    return read_member<Rest...>(owner.*First);
  }
}

template <const auto& Doc>
struct MethodName {
  static constexpr std::string_view kName = SignatureOf<Doc>::value.function;
  static constexpr auto value = [] {
    std::array<char, kName.size() + 1> a{};
    for (std::size_t i = 0; i < kName.size(); ++i) a[i] = kName[i];
    return a;
  }();
};

template <class F>
PyCFunction as_cfunction(F* f) {
  // Through void(*)(void): CPython's own idiom for the other calling conventions.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace detail

// A method (or class method, or module function) table entry.
template <auto Impl, const auto& Doc>
PyMethodDef method() {
  using Tr = detail::Traits<Impl>;
  int flags = Tr::Recv::kKind == detail::Receiver::Class ? METH_CLASS : 0;
  PyCFunction fn = nullptr;
  if constexpr (SignatureOf<Doc>::kCount == 0) {
    fn = &detail::noargs_trampoline<Impl, Doc>;
    flags |= METH_NOARGS;
  } else {
    fn = detail::as_cfunction(&detail::fastcall_trampoline<Impl, Doc>);
    flags |= METH_FASTCALL | METH_KEYWORDS;
  }
  return {detail::MethodName<Doc>::value.data(), fn, flags, Doc};
}

// A read-only attribute: `Impl(const T&)` under a shared borrow.
template <auto Impl>
requires std::is_pointer_v<decltype(Impl)> PyGetSetDef getter(const char* name,
                                                              const char* doc = nullptr) {
  return {name, &detail::getter_trampoline<Impl>, nullptr, doc, nullptr};
}

// A read-only attribute that is one member of the receiver T, reached
// through `Path`: pointers to data members, the first one of T, each next
// one of the member before it. Checked as the getter above is.
template <auto... Path>
requires(std::is_member_object_pointer_v<decltype(Path)>&&...) PyGetSetDef
    getter(const char* name, const char* doc = nullptr) {
  static_assert(detail::is_member_path<Path...>(),
                "each member of a getter's path must be one of the member before it");
  return getter<&detail::read_member<Path...>>(name, doc);
}

// The constructor for ClassDecl::constructor: `PyResult<T> Impl(params...)`,
// parameters from the class docstring's text signature ("Name(...)\n--\n\n").
template <auto Impl, const auto& ClassDoc>
constexpr newfunc constructor() {
  return &detail::new_trampoline<Impl, ClassDoc>;
}

}  // namespace kelvaran::py
