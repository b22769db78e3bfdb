// The Python class StoreConfig: the settings a program picks before
// Store.open. Constructing one converts the keyword arguments at once into an
// engine StoreConfig through StoreConfigBuilder; the object then only carries
// that value (never changed afterwards) and shows it through read-only
// getters. Nothing is validated here beyond the conversions and the builder's
// two clamps; Store.open validates.
#pragma once

#include <chrono>
#include <cstdint>

#include "binding/class.h"
#include "store/config.h"

namespace kelvaran::py {

struct PyStoreConfig {
  StoreConfig config;

  static PyClass py_class;
};

}  // namespace kelvaran::py
