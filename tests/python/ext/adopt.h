// The test hooks are a second extension module that links its own copy of
// kelvaran_pylib, and so its own copies of every class cell. To raise and
// accept the very classes of `kelvaran`, its exec step imports `kelvaran`
// first and fills its own (still empty) cells with kelvaran's objects, found
// by name on the module. kelvaran.InternalFault and QueryLengthIterator are
// not module attributes; the hooks keep their own copies of those two.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kelvaran::testhooks {

// False with a Python error set when an object is missing or a cell already
// holds a different object.
bool adopt_kelvaran_classes();

}  // namespace kelvaran::testhooks
