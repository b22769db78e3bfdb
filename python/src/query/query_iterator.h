// The Python class QueryIterator: a lazy iterator over one query cursor
// yielding (timestamp, data) records, made only by Dataset.query. Its cursor
// slot and methods are added with the query bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyQueryIterator {
  static PyClass py_class;
};

}  // namespace kelvaran::py
