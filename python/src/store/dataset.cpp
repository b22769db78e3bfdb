/*
 * Registers the Python type Dataset with only its name.
 */
#include "store/dataset.h"

namespace kelvaran::py {

PyClass PyDataset::py_class = PyClass::of<PyDataset>({.name = "Dataset"});

}  // namespace kelvaran::py
