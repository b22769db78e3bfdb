// Test-only classes built on the binding layer, for what no kelvaran class
// exercises yet: Probe has an exclusive, a shared and an unborrowed method, a
// getter, __repr__ and __iter__/__next__, so tests can re-enter an object
// from an argument's __index__ and see the borrow flag refuse; Holder keeps
// one Python object, so a reference cycle can run through a native instance;
// Broken is a class whose type object can never be created.
#pragma once

#include <cstdint>

#include "binding/class.h"
#include "binding/object.h"

namespace kelvaran::testhooks {

struct Probe {
  std::uint64_t calls = 0;
  std::uint64_t remaining = 3;  // what __next__ counts down from

  static py::PyClass py_class;
};

struct Holder {
  py::Object value;

  int traverse(visitproc visit, void* arg) const { return value.visit(visit, arg); }
  void clear() { value.reset(); }

  static py::PyClass py_class;
};

struct Broken {
  static py::PyClass py_class;
};

}  // namespace kelvaran::testhooks
