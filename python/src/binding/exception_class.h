// One exception class of the module, created on first need with
// PyErr_NewExceptionWithDoc and kept in its own process-wide cell, so every
// raise and every import sees the very same class object.
//
// Instances are static objects that live as long as the process; the class
// objects they create are never released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/once_cell.h"

namespace kelvaran::py {

class ExceptionClass {
 public:
  // `qualified_name` is "module.Name"; `doc` the class docstring. The base is
  // another of our classes (created first, from its own cell) or a built-in
  // class named by the address of its CPython global (e.g. &PyExc_Exception).
  ExceptionClass(const char* qualified_name, const char* doc, ExceptionClass& base)
      : qualified_name_(qualified_name), doc_(doc), base_class_(&base) {}
  ExceptionClass(const char* qualified_name, const char* doc, PyObject** builtin_base)
      : qualified_name_(qualified_name), doc_(doc), builtin_base_(builtin_base) {}
  ExceptionClass(const ExceptionClass&) = delete;
  ExceptionClass& operator=(const ExceptionClass&) = delete;

  // The class object (borrowed; it lives forever). Creates it if needed. A
  // failed creation throws kelvaran::InternalFault whose message begins with
  // "Failed to initialize new exception type." and describes the Python error.
  PyObject* get();

  // The bare class name (after the last dot).
  const char* name() const;

  // See OnceCell::adopt.
  bool adopt(PyObject* cls) { return cell_.adopt(cls); }

 private:
  PyObject* create();

  const char* qualified_name_;
  const char* doc_;
  ExceptionClass* base_class_ = nullptr;
  PyObject** builtin_base_ = nullptr;
  OnceCell cell_;
};

}  // namespace kelvaran::py
