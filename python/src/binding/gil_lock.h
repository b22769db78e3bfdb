// A value guarded by the interpreter lock, poisoned as util/lock.h's Mutex
// is poisoned.
//
// It is for state that only Python threads touch, each holding the
// interpreter lock for the whole operation and never releasing it inside.
// Such operations cannot overlap, so the lock never waits and needs no
// system mutex: a pair of atomic read-modify-writes per call is a large part
// of a short operation such as one iterator step. What the lock still does:
//   - refuse a holder that re-enters it (an internal fault: nothing in a
//     correct operation calls back into the same object);
//   - remember that an internal fault unwound through a holder, so that
//     every later operation faults instead of using a half-changed value.
//
// Both flags are read and written only with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/fault.h"

#ifdef Py_GIL_DISABLED
#error "GilLock relies on the interpreter lock to keep its holders apart"
#endif

namespace kelvaran::py {

template <class T>
class GilLock {
 public:
  // `name` as util/lock.h's Mutex takes it: a string with static storage.
  template <class... Args>
  GilLock(std::string_view name, std::in_place_t, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}
  // For moving an instance into place before anything else can see it.
  GilLock(GilLock&& other) noexcept
      : name_(other.name_), value_(std::move(other.value_)), poisoned_(other.poisoned_) {}
  GilLock& operator=(GilLock&&) = delete;
  GilLock(const GilLock&) = delete;

  // Runs f(value) as the lock's holder and returns what it returns.
  // Internal fault "<name> lock poisoned" once a fault unwound through a
  // holder, as Mutex::lock_or_fault; "<name> lock re-entered" for a holder
  // that locks it again. The unwinding is seen by a handler, not by asking
  // for the count of uncaught exceptions, so a call that does not fault
  // costs two flag writes.
  template <class F>
  decltype(auto) with_or_fault(F&& f) {
    if (held_) internal_fault(std::string(name_) + " lock re-entered");
    if (poisoned_) internal_fault(std::string(name_) + " lock poisoned");
    held_ = true;
    const Release release{this};
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  struct Release {
    GilLock* owner;
    ~Release() { owner->held_ = false; }
  };

  const std::string_view name_;
  T value_;
  bool held_ = false;
  bool poisoned_ = false;
};

}  // namespace kelvaran::py
