/*
 * Registers the Python type QueryLengthIterator, built from the shared cursor iterator methods and
 * slots instantiated for PyQueryLengthIterator.
 */
#include "query/query_length_iterator.h"

namespace kelvaran::py {

PyClass PyQueryLengthIterator::py_class = PyClass::of<PyQueryLengthIterator>({
    .name = "QueryLengthIterator",
    .methods = kCursorIteratorMethods<PyQueryLengthIterator>,
    .slots = kCursorIteratorSlots<PyQueryLengthIterator>,
});

}  // namespace kelvaran::py
