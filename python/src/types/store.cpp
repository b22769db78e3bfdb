#include "types/store.h"

#include "binding/method.h"

namespace kelvaran::py {

namespace {

constexpr char kClassDoc[] = "Store()\n--\n\n";

PyResult<PyStore> construct() { return PyStore{}; }

}  // namespace

PyClass PyStore::py_class = PyClass::of<PyStore>({
    .name = "Store",
    .doc = kClassDoc,
    .constructor = constructor<construct, kClassDoc>(),
});

}  // namespace kelvaran::py
