/*
 * Out-of-line ToPy helpers: a failed tuple allocation becomes a thrown internal fault carrying the
 * pending error's text, and byte spans become bytes.
 */
#include "binding/to_python.h"

#include "util/fault.h"

namespace kelvaran::py {

PyObject* new_tuple(Py_ssize_t n) {
  PyObject* t = PyTuple_New(n);
  if (t == nullptr)
    internal_fault("Failed to create a tuple: " + describe_and_clear_pending_error());
  return t;
}

PyObject* bytes_from(std::span<const std::uint8_t> data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}

}  // namespace kelvaran::py
