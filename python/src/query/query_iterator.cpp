#include "query/query_iterator.h"

namespace kelvaran::py {

PyClass PyQueryIterator::py_class = PyClass::of<PyQueryIterator>({.name = "QueryIterator"});

}  // namespace kelvaran::py
