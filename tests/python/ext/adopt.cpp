/*
 * Fills this module's class cells with the objects the `kelvaran` module already holds, looked up
 * on that module by each cell's own name: the exception classes first, then the other classes. The
 * first missing attribute, object that is not a type, or adopt the cell refuses stops the loop
 * with a Python error set, leaving any cells already filled as they are.
 */
#include "adopt.h"

#include "binding/object.h"
#include "classes.h"
#include "engine/exceptions.h"

namespace kelvaran::testhooks {

using py::Object;

bool adopt_kelvaran_classes() {
  Object module = Object::steal(PyImport_ImportModule("kelvaran"));
  if (!module) return false;
  for (py::ExceptionClass* cls : py::module_exception_classes()) {
    Object obj = Object::steal(PyObject_GetAttrString(module.get(), cls->name()));
    if (!obj) return false;
    if (!cls->adopt(obj.get())) {
      PyErr_Format(PyExc_RuntimeError, "cannot adopt kelvaran.%s", cls->name());
      return false;
    }
  }
  for (py::PyClass* cls : py::module_classes()) {
    Object obj = Object::steal(PyObject_GetAttrString(module.get(), cls->name()));
    if (!obj) return false;
    if (!PyType_Check(obj.get()) || !cls->adopt(reinterpret_cast<PyTypeObject*>(obj.get()))) {
      PyErr_Format(PyExc_RuntimeError, "cannot adopt kelvaran.%s", cls->name());
      return false;
    }
  }
  return true;
}

}  // namespace kelvaran::testhooks
