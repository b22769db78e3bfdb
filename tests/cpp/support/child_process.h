// What the tests that run a workload in a forked child share.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kelvaran::testing {

// A knob that widens a sweep for a local hunt: the environment variable's
// value, or `fallback` when it is unset or empty.
inline std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Ends a forked child with `code`, saying why on stderr, which the parent's
// test output shows. No destructor or exit handler runs: the child shares
// what the parent opened and must leave it alone.
[[noreturn]] inline void child_exit(int code, const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(code);
}

}  // namespace kelvaran::testing
