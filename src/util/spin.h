// Waiting without sleeping, for waits that are mostly over within
// microseconds. On a virtual machine a thread that sleeps on a futex costs
// its waker a system call and an interrupt to another processor, and takes
// tens to hundreds of microseconds to run again once woken: far more than
// the wait itself when the other side is about to finish.
#pragma once

#include <chrono>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace kelvaran {

// Tells the processor this thread is waiting on memory another one writes.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_pause();
#endif
}

// Looks at `ready` until it holds or `limit` has passed; whether it held.
// The caller then sleeps the usual way if it must wait on.
template <class Ready>
bool spin_until_ready(std::chrono::microseconds limit, Ready ready) {
  if (ready()) return true;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 32; ++i) cpu_relax();
    if (ready()) return true;
  }
  return false;
}

}  // namespace kelvaran
