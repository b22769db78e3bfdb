// Native classes as Python types.
//
// Each Python class is one native value type T (the members an instance
// holds) with a static `PyClass py_class` built by PyClass::of<T>() from a
// ClassDecl: the bare name, the class docstring, static method and getter
// tables (see method.h for the entries) and an optional constructor and
// extra slots. The type object is created from it once per process, on first
// need, with the full name "builtins.<name>" (so __module__ is "builtins"),
// base object, no subclassing, no class attribute assignment, no __dict__
// and no weak references; a class without a constructor cannot be
// instantiated from Python.
//
// Instance layout: the object header, then the native value, then the borrow
// flag. The value is moved in at creation and destroyed at deallocation; its
// destructor releases what the instance holds and must not throw.
//
// A native value that holds Python objects (wake callbacks, say) opts into
// the cycle collector by declaring the hooks as members (see Collected):
//
//   int traverse(visitproc visit, void* arg) const;  // visit each held object
//   void clear();                                    // drop each held object
//
// Its instances are then tracked once the value is in place and untracked
// before it is destroyed. clear() runs only on unreachable objects, without a
// borrow; afterwards the value must stay safe to use and to destroy. A value
// whose references cannot form a cycle that only it could break (it holds
// objects that have a clear() of their own) may declare traverse() alone.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <concepts>
#include <cstddef>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/borrow.h"
#include "binding/object.h"
#include "binding/once_cell.h"
#include "binding/result.h"

namespace kelvaran::py {

struct ClassDecl {
  const char* name;                // bare class name, e.g. "StoreConfig"
  const char* doc = nullptr;       // class docstring; may begin with a text signature
  PyMethodDef* methods = nullptr;  // static table ending in {} (method.h)
  PyGetSetDef* getters = nullptr;  // static table ending in {} (method.h)
  newfunc constructor = nullptr;   // nullptr: not instantiable from Python
  const PyType_Slot* slots =
      nullptr;  // extra slots (__repr__, __iter__, ...) ending in {0, nullptr}
};

namespace detail {
constexpr std::size_t round_up(std::size_t n, std::size_t align) {
  return (n + align - 1) / align * align;
}
}  // namespace detail

// Where the parts of an instance of T live.
template <class T>
struct Layout {
  static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned native value");
  static constexpr std::size_t kValueOffset = detail::round_up(sizeof(PyObject), alignof(T));
  static constexpr std::size_t kFlagOffset =
      detail::round_up(kValueOffset + sizeof(T), alignof(BorrowFlag));
  static constexpr std::size_t kSize = kFlagOffset + sizeof(BorrowFlag);

  static T& value(PyObject* o) {
    return *std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(o) + kValueOffset));
  }
  static BorrowFlag& flag(PyObject* o) {
    return *std::launder(reinterpret_cast<BorrowFlag*>(reinterpret_cast<char*>(o) + kFlagOffset));
  }
};

// A native value that takes part in cyclic garbage collection.
template <class T>
concept Collected = requires(const T& c, visitproc visit, void* arg) {
  { c.traverse(visit, arg) } -> std::same_as<int>;
};

// A collected value that can also break the references it holds.
template <class T>
concept Cleared = Collected<T> && requires(T& m) {
  { m.clear() } -> std::same_as<void>;
};

class PyClass {
 public:
  template <class T>
  static PyClass of(const ClassDecl& decl) {
    constexpr auto kSize = static_cast<Py_ssize_t>(Layout<T>::kSize);
    if constexpr (Cleared<T>) {
      return PyClass(decl, kSize, &dealloc<T>, CollectorHooks{&traverse<T>, &clear<T>});
    } else if constexpr (Collected<T>) {
      return PyClass(decl, kSize, &dealloc<T>, CollectorHooks{&traverse<T>, nullptr});
    } else {
      return PyClass(decl, kSize, &dealloc<T>, CollectorHooks{});
    }
  }
  PyClass(const PyClass&) = delete;
  PyClass& operator=(const PyClass&) = delete;

  const char* name() const { return decl_.name; }

  // The type object, created if needed. On failure the creation's Python
  // error is left set and nullptr returned (the module's exec step raises it).
  PyTypeObject* type_or_null();
  // The same for every other use (making an instance, testing a receiver or
  // argument): a failure is reported as unraisable and becomes an internal
  // fault "An error occurred while initializing class <name>" (thrown).
  PyTypeObject* type();
  // The type object if it has been created.
  PyTypeObject* peek() const { return reinterpret_cast<PyTypeObject*>(cell_.peek()); }
  // See OnceCell::adopt. Refuses a type whose instance size is not ours.
  bool adopt(PyTypeObject* type) {
    return type->tp_basicsize == basicsize_ && cell_.adopt(reinterpret_cast<PyObject*>(type));
  }

 private:
  // traverse set for a Collected value, clear too for a Cleared one.
  struct CollectorHooks {
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
  };

  PyClass(const ClassDecl& decl, Py_ssize_t basicsize, destructor dealloc, CollectorHooks gc)
      : decl_(decl),
        basicsize_(basicsize),
        dealloc_(dealloc),
        gc_(gc),
        full_name_(std::string("builtins.") + decl.name) {}

  template <class T>
  static void dealloc(PyObject* o) {
    // The collector must not visit a value that is being torn down.
    if constexpr (Collected<T>) PyObject_GC_UnTrack(o);
    Layout<T>::value(o).~T();
    Layout<T>::flag(o).~BorrowFlag();
    PyTypeObject* tp = Py_TYPE(o);
    tp->tp_free(o);  // inherited from object, or the collector's free for collected classes
    Py_DECREF(tp);   // instances of heap types own a reference to their type
  }

  template <class T>
  static int traverse(PyObject* o, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(o));  // instances of heap types own a reference to their type
    return static_cast<const T&>(Layout<T>::value(o)).traverse(visit, arg);
  }

  template <class T>
  static int clear(PyObject* o) noexcept {
    Layout<T>::value(o).clear();
    return 0;
  }

  PyObject* create();

  ClassDecl decl_;
  Py_ssize_t basicsize_;
  destructor dealloc_;
  CollectorHooks gc_;
  std::string full_name_;  // CPython 3.11 keeps pointing at it: lives as long as the class
  OnceCell cell_;
};

// True when `o` is an instance of T's class (creating the type if needed).
template <class T>
bool is_instance(PyObject* o) {
  // An instance of the class itself, the common case, is told without the
  // out-of-line getter that makes the type: the type exists already when
  // `o` is one.
  PyTypeObject* const made = T::py_class.peek();
  if (made != nullptr && Py_IS_TYPE(o, made)) return true;
  return PyObject_TypeCheck(o, T::py_class.type()) != 0;
}

// The native value of `o`, or nullptr with the type-mismatch TypeError set.
template <class T>
T* downcast(PyObject* o) {
  if (!is_instance<T>(o)) {
    set_type_mismatch(o, T::py_class.name());
    return nullptr;
  }
  return &Layout<T>::value(o);
}

// A new instance of T's class holding `value`. When the object cannot be
// made, `value` is released before the error is returned.
template <class T>
PyResult<Object> make_instance(T value) {
  static_assert(std::is_nothrow_move_constructible_v<T>);
  PyTypeObject* tp = T::py_class.type();
  Object obj = Object::steal(PyBaseObject_Type.tp_alloc(tp, 0));
  if (!obj) return PyErr::fetch();
  // The allocator tracks a collected object at once; the collector may visit
  // it only once the value has been constructed.
  if constexpr (Collected<T>) PyObject_GC_UnTrack(obj.get());
  new (&Layout<T>::value(obj.get())) T(std::move(value));
  new (&Layout<T>::flag(obj.get())) BorrowFlag();
  if constexpr (Collected<T>) PyObject_GC_Track(obj.get());
  return obj;
}

}  // namespace kelvaran::py
