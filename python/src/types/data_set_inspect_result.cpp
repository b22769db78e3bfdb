/*
 * Exposes a dataset inspection as two views: info for configuration and state for runtime values.
 */
#include "types/data_set_inspect_result.h"

#include "binding/method.h"
#include "types/data_set_info.h"
#include "types/data_set_state.h"

namespace kelvaran::py {

namespace {

PyResult<Object> info(const PyDataSetInspectResult& r) {
  return make_instance(PyDataSetInfo{r.inspect});
}
// Does the same copy into a new DataSetState.
PyResult<Object> state(const PyDataSetInspectResult& r) {
  return make_instance(PyDataSetState{r.inspect});
}

// Both entries are computed getters, not member reads.
PyGetSetDef kGetters[] = {
    getter<info>("info", "Immutable configuration info"),
    getter<state>("state", "Mutable current state"),
    {},
};

}  // namespace

PyClass PyDataSetInspectResult::py_class = PyClass::of<PyDataSetInspectResult>({
    .name = "DataSetInspectResult",
    .doc = "Result of `Store.inspect_dataset()`.",
    .getters = kGetters,
});

}  // namespace kelvaran::py
