// The entry point of the extension module `kelvaran`. PyInit_kelvaran is the
// only exported symbol; the interpreter creates the module object from the
// static definition below (multi-phase initialisation) and runs the exec
// step, which adds the 16 exception classes and then the 15 classes, each
// name also appended to __all__. All class objects come from process-wide
// cells, so importing again after removing the module from sys.modules adds
// the very same objects to the new module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/fault.h"
#include "binding/object.h"
#include "binding/pyerr.h"
#include "classes.h"
#include "engine/exceptions.h"

namespace kelvaran::py {
namespace {

// Appends `name` to the module's __all__ (made if missing) and sets the
// attribute. False with a Python error set on failure.
bool add_name(PyObject* module, const char* name, PyObject* obj) {
  Object all = Object::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Object::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    set_type_mismatch(all.get(), "list");
    return false;
  }
  Object text = Object::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttr(module, text.get(), obj) == 0;
}

int exec_module(PyObject* module) {
  return guard_boundary(-1, [module] {
    for (ExceptionClass* cls : module_exception_classes()) {
      if (!add_name(module, cls->name(), cls->get())) return -1;
    }
    for (PyClass* cls : module_classes()) {
      PyTypeObject* type = cls->type_or_null();
      if (type == nullptr) return -1;
      if (!add_name(module, cls->name(), reinterpret_cast<PyObject*>(type))) return -1;
    }
    return 0;
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "kelvaran",  // m_name
    "",          // m_doc
    0,           // m_size: no per-module state, everything lives in process-wide cells
    nullptr,     // m_methods
    kSlots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace
}  // namespace kelvaran::py

PyMODINIT_FUNC PyInit_kelvaran() { return PyModuleDef_Init(&kelvaran::py::kModule); }
