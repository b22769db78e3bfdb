#include "binding/class.h"

#include <vector>

#include "binding/pyerr.h"
#include "util/fault.h"

namespace kelvaran::py {

PyTypeObject* PyClass::type_or_null() {
  if (PyTypeObject* t = peek()) return t;
  return reinterpret_cast<PyTypeObject*>(cell_.get_or_create([this] { return create(); }));
}

PyTypeObject* PyClass::type() {
  if (PyTypeObject* t = peek()) return t;
  PyTypeObject* t = type_or_null();
  if (t == nullptr) {
    report_unraisable(nullptr);
    internal_fault(std::string("An error occurred while initializing class ") + decl_.name);
  }
  return t;
}

PyObject* PyClass::create() {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_)});
  if (decl_.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(decl_.doc)});
  if (decl_.methods != nullptr) slots.push_back({Py_tp_methods, decl_.methods});
  if (decl_.getters != nullptr) slots.push_back({Py_tp_getset, decl_.getters});
  if (decl_.constructor != nullptr) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(decl_.constructor)});
  }
  if (gc_.traverse != nullptr) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(gc_.traverse)});
  }
  if (gc_.clear != nullptr) slots.push_back({Py_tp_clear, reinterpret_cast<void*>(gc_.clear)});
  for (const PyType_Slot* s = decl_.slots; s != nullptr && s->slot != 0; ++s) slots.push_back(*s);
  slots.push_back({0, nullptr});

  // No Py_TPFLAGS_BASETYPE: the classes cannot be subclassed. Immutable:
  // Python code can neither replace __new__ (which would make instances whose
  // native value was never constructed) nor a getter or method of all
  // instances at once.
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (decl_.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (gc_.traverse != nullptr) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec spec = {full_name_.c_str(), static_cast<int>(basicsize_), 0, flags, slots.data()};
  return PyType_FromSpec(&spec);
}

}  // namespace kelvaran::py
