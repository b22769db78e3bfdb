#include "types/dataset_queue.h"

namespace kelvaran::py {

PyClass PyDatasetQueue::py_class = PyClass::of<PyDatasetQueue>({
    .name = "DatasetQueue",
    .doc = "Python wrapper for DatasetQueue.\n\n"
           "Maintains an open queue on a dataset, allowing push and consumer\n"
           "group operations.",
});

}  // namespace kelvaran::py
