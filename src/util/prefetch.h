// Asking the processor for memory ahead of the load that will need it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaran {

// The span of a cache line on the machines this runs on.
inline constexpr std::uintptr_t kCacheLineBytes = 64;

// Starts fetching every cache line of the `length` bytes at `address`. A
// prefetch never faults, so `address` may name memory that is gone: a
// stale hint costs a wasted fetch and nothing more.
inline void prefetch_lines(std::uintptr_t address, std::size_t length) {
  for (std::uintptr_t line = address & ~(kCacheLineBytes - 1); line < address + length;
       line += kCacheLineBytes) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

}  // namespace kelvaran
