// The 15 classes the module adds, in the order it adds them. (The returned-
// only QueryLengthIterator is not among them.)
#pragma once

#include <span>

#include "binding/class.h"

namespace kelvaran::py {

std::span<PyClass* const> module_classes();

}  // namespace kelvaran::py
