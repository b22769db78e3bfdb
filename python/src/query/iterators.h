// The lazy query iterators: QueryIterator yields (timestamp, data) records,
// QueryLengthIterator (timestamp, length) pairs, each over one query cursor.
// Made only by Dataset.query and Dataset.query_length; QueryLengthIterator is
// not a module attribute (its type is created the first time one is
// returned). Their cursor slot and methods are added with the query bindings.
#pragma once

#include "binding/class.h"

namespace kelvaran::py {

struct PyQueryIterator {
  static PyClass py_class;
};
struct PyQueryLengthIterator {
  static PyClass py_class;
};

}  // namespace kelvaran::py
