/*
 * Defines the static PyClass objects of QueryIterator and QueryLengthIterator from their names.
 */
#include "query/iterators.h"

namespace kelvaran::py {

PyClass PyQueryIterator::py_class = PyClass::of<PyQueryIterator>({.name = "QueryIterator"});

PyClass PyQueryLengthIterator::py_class =
    PyClass::of<PyQueryLengthIterator>({.name = "QueryLengthIterator"});

}  // namespace kelvaran::py
