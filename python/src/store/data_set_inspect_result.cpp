/*
 * Registers the Python type DataSetInspectResult with only its name and docstring.
 */
#include "store/data_set_inspect_result.h"

namespace kelvaran::py {

PyClass PyDataSetInspectResult::py_class = PyClass::of<PyDataSetInspectResult>({
    .name = "DataSetInspectResult",
    .doc = "Result of `Store.inspect_dataset()`.",
});

}  // namespace kelvaran::py
