// Mutexes and reader-writer locks that guard a value and mark themselves
// poisoned when a holder releases them while an exception (an internal fault)
// unwinds. Later holders then learn that the guarded value may be half-changed:
// data operations turn that into InvalidData "<name> mutex poisoned". The
// store-wide machinery treats it as an internal fault instead (poisoned_fault):
// the block cache, the background schedule, the dirty-item queue, queue
// condition-variable waits, and the open-dataset map when a dataset is opened,
// created or inspected.
//
// Each lock is given its name where it is constructed, a string with static
// storage such as a literal, so that every message about it names it the
// same way.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/fault.h"

namespace kelvaran {

struct Unit {};

// Poisoned-lock error of a data operation: InvalidData "<name> mutex poisoned".
inline Error poisoned_error(std::string_view name) {
  return Error::invalid_data("{} mutex poisoned", name);
}
// Poisoned-lock fault, for the locks whose poisoning is itself a fault.
[[noreturn]] inline void poisoned_fault(std::string_view name) {
  internal_fault(fmt::format("{} lock poisoned", name));
}

template <class T = Unit>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > uncaught_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // For waiting on a std::condition_variable.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner)
        : owner_(owner), lock_(owner->mutex_), uncaught_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  explicit Mutex(std::string_view name) : name_(name) {}
  template <class... Args>
  Mutex(std::string_view name, std::in_place_t, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Data-operation form: a poisoned lock is InvalidData "<name> mutex poisoned".
  Result<Guard> lock() {
    Guard g(this);
    if (poisoned()) return fail(poisoned_error(name_));
    return g;
  }
  // Internal-fault form, for the locks whose poisoning is itself a fault.
  Guard lock_or_fault() {
    Guard g(this);
    if (poisoned()) poisoned_fault(name_);
    return g;
  }
  // Ignores poisoning: for getters with fallbacks and for drop paths.
  Guard lock_ignoring_poison() { return Guard(this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  std::string_view name() const { return name_; }

  // The scoped form, for hot paths: runs `f(value, poisoned)` with the mutex
  // held and returns what it returns. An exception that leaves `f` poisons
  // the lock. A handler sees it on its way out, so a call that does not
  // throw pays nothing for the check, where a Guard counts the uncaught
  // exceptions when it is taken and again when it is released.
  template <class F>
  decltype(auto) locked(F&& f) {
    const std::lock_guard<std::mutex> held(mutex_);
    try {
      return std::forward<F>(f)(value_, poisoned());
    } catch (...) {
      poisoned_.store(true, std::memory_order_release);
      throw;
    }
  }
  // lock_or_fault() in the scoped form: `f(value)`.
  template <class F>
  decltype(auto) with_or_fault(F&& f) {
    return locked([&](T& value, bool poisoned) -> decltype(auto) {
      if (poisoned) poisoned_fault(name_);
      return std::forward<F>(f)(value);
    });
  }

 private:
  const std::string_view name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

template <class T = Unit>
class RwLock {
 public:
  template <bool kExclusive>
  class Guard {
    using Lock = std::conditional_t<kExclusive, std::unique_lock<std::shared_mutex>,
                                    std::shared_lock<std::shared_mutex>>;
    using Ref = std::conditional_t<kExclusive, T&, const T&>;

   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (kExclusive && owner_ != nullptr && std::uncaught_exceptions() > uncaught_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    Ref operator*() const { return owner_->value_; }
    auto* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit Guard(RwLock* owner)
        : owner_(owner), lock_(owner->mutex_), uncaught_(std::uncaught_exceptions()) {}
    RwLock* owner_;
    Lock lock_;
    int uncaught_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  explicit RwLock(std::string_view name) : name_(name) {}
  template <class... Args>
  RwLock(std::string_view name, std::in_place_t, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Result<ReadGuard> read() {
    ReadGuard g(this);
    if (poisoned()) return fail(poisoned_error(name_));
    return g;
  }
  Result<WriteGuard> write() {
    WriteGuard g(this);
    if (poisoned()) return fail(poisoned_error(name_));
    return g;
  }
  ReadGuard read_or_fault() {
    ReadGuard g(this);
    if (poisoned()) poisoned_fault(name_);
    return g;
  }
  WriteGuard write_or_fault() {
    WriteGuard g(this);
    if (poisoned()) poisoned_fault(name_);
    return g;
  }
  ReadGuard read_ignoring_poison() { return ReadGuard(this); }
  WriteGuard write_ignoring_poison() { return WriteGuard(this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  const std::string_view name_;
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kelvaran
