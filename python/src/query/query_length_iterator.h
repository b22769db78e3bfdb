// The Python class QueryLengthIterator: a lazy iterator over one query cursor
// yielding (timestamp, length) pairs, made only by Dataset.query_length. It is
// not a module attribute: its type is created the first time one is returned.
// Its cursor slot and methods are added with the query bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyQueryLengthIterator {
  static PyClass py_class;
};

}  // namespace kelvaran::py
