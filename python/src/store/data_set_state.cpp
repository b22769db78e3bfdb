/*
 * Registers the Python type DataSetState with only its name and docstring.
 */
#include "store/data_set_state.h"

namespace kelvaran::py {

PyClass PyDataSetState::py_class = PyClass::of<PyDataSetState>({
    .name = "DataSetState",
    .doc = "Mutable dataset state info.",
});

}  // namespace kelvaran::py
