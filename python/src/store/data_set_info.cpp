/*
 * Registers the Python type DataSetInfo with only its name and docstring.
 */
#include "store/data_set_info.h"

namespace kelvaran::py {

PyClass PyDataSetInfo::py_class = PyClass::of<PyDataSetInfo>({
    .name = "DataSetInfo",
    .doc = "Immutable dataset configuration info.",
});

}  // namespace kelvaran::py
