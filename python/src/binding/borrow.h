// The per-object borrow flag. Calls on one object overlap only when Python
// code runs inside a call (an argument's __index__, the items of a byte-data
// sequence, a wake callback) and re-enters the object; the flag turns such
// re-entry into an error instead of letting two calls change the native value
// at once. It is atomic so it stays consistent even where the interpreter
// lock is released.
//
// Counter: 0 free, n > 0 shared by n calls, kExclusive taken exclusively.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvaran::py {

class BorrowFlag {
 public:
  static constexpr std::intptr_t kExclusive = -1;

  // Fails (returns false) only while exclusively borrowed.
  bool try_shared() {
    std::intptr_t cur = count_.load(std::memory_order_relaxed);
    do {
      if (cur == kExclusive) return false;
    } while (!count_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
  }
  void release_shared() { count_.fetch_sub(1, std::memory_order_release); }

  // Succeeds only when no borrow at all is held. Takers hold the
  // interpreter lock, so no other taker runs between the load and the
  // store; and while the count is 0 no borrow is held, so no holder can
  // release one meanwhile (a holder may release without the lock, as a
  // thread that the interpreter's end unwinds does). A read-modify-write
  // would only add its cost to every call that changes an object.
  bool try_exclusive() {
    if (count_.load(std::memory_order_acquire) != 0) return false;
    count_.store(kExclusive, std::memory_order_relaxed);
    return true;
  }
  void release_exclusive() { count_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::intptr_t> count_{0};
};

// The texts of the RuntimeError raised on a conflict.
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";

// Scoped borrows; empty() after a failed attempt. Move-only.
class SharedGuard {
 public:
  SharedGuard() = default;
  explicit SharedGuard(BorrowFlag& flag) : flag_(flag.try_shared() ? &flag : nullptr) {}
  SharedGuard(SharedGuard&& o) noexcept : flag_(o.flag_) { o.flag_ = nullptr; }
  SharedGuard& operator=(SharedGuard&& o) noexcept {
    if (this != &o) {
      reset();
      flag_ = o.flag_;
      o.flag_ = nullptr;
    }
    return *this;
  }
  ~SharedGuard() { reset(); }
  bool held() const { return flag_ != nullptr; }

 private:
  void reset() {
    if (flag_ != nullptr) flag_->release_shared();
    flag_ = nullptr;
  }
  BorrowFlag* flag_ = nullptr;
};

class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(BorrowFlag& flag) : flag_(flag.try_exclusive() ? &flag : nullptr) {}
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
  ~ExclusiveGuard() { release(); }
  bool held() const { return flag_ != nullptr; }
  // Ends the borrow before the guard goes away.
  void release() {
    if (flag_ != nullptr) flag_->release_exclusive();
    flag_ = nullptr;
  }

 private:
  BorrowFlag* flag_;
};

}  // namespace kelvaran::py
