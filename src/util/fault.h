// Internal faults: checks that cannot fail in correct operation. They are the
// only C++ exceptions the engine throws; a lock released while one unwinds
// marks itself poisoned (util/lock.h). The Python layer turns them into its
// internal-fault exception.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvaran {

class InternalFault : public std::runtime_error {
 public:
  explicit InternalFault(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void internal_fault(const std::string& message) {
  throw InternalFault(message);
}

}  // namespace kelvaran
