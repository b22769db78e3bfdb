/*
 * Builds QueryIterator's class from the shared cursor-iterator methods and slots, instantiated for
 * this type.
 */
#include "query/query_iterator.h"

namespace kelvaran::py {

PyClass PyQueryIterator::py_class = PyClass::of<PyQueryIterator>({
    .name = "QueryIterator",
    .methods = kCursorIteratorMethods<PyQueryIterator>,
    .slots = kCursorIteratorSlots<PyQueryIterator>,
});

}  // namespace kelvaran::py
