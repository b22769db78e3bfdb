// The Python class Store: the module's entry object. Store() makes a closed
// store; Store.open and the rest of its members are added with the store
// bindings. For now the native value is empty.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyStore {
  static PyClass py_class;
};

}  // namespace kelvaran::py
