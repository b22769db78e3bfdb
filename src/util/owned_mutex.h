// A poisoning mutex (util/lock.h) that also remembers which thread holds it,
// so that a thread locking it a second time gets an error instead of a
// deadlock: a journal hook or a queue operation that calls back into the
// dataset whose write is running would otherwise hang.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/error.h"
#include "util/lock.h"

namespace kelvaran {

template <class T>
class OwnedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), inner_(std::move(other.inner_)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    // The holder is forgotten before the inner guard unlocks, so the next
    // holder's mark is never overwritten.
    ~Guard() {
      if (owner_ != nullptr) owner_->holder_.store(std::thread::id(), std::memory_order_release);
    }
    T& operator*() const { return *inner_; }
    T* operator->() const { return &*inner_; }

   private:
    friend class OwnedMutex;
    Guard(OwnedMutex* owner, typename Mutex<T>::Guard inner)
        : owner_(owner), inner_(std::move(inner)) {
      owner_->holder_.store(std::this_thread::get_id(), std::memory_order_release);
    }
    OwnedMutex* owner_;
    typename Mutex<T>::Guard inner_;
  };

  // `name` as Mutex takes it: a string with static storage.
  template <class... Args>
  OwnedMutex(std::string_view name, std::in_place_t, Args&&... args)
      : mutex_(name, std::in_place, std::forward<Args>(args)...) {}
  OwnedMutex(const OwnedMutex&) = delete;
  OwnedMutex& operator=(const OwnedMutex&) = delete;

  // InvalidData "<name> mutex is already held by this thread" when the
  // calling thread holds it; "<name> mutex poisoned" when poisoned.
  Result<Guard> lock() {
    if (held_by_this_thread()) return fail(reentered_error());
    KV_ASSIGN(auto inner, mutex_.lock());
    return Guard(this, std::move(inner));
  }
  // lock() in the scoped form of Mutex::locked: runs `f(value)`, which
  // returns a Result, with the mutex held; lock()'s errors come first.
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F&, T&> {
    using R = std::invoke_result_t<F&, T&>;
    if (held_by_this_thread()) return fail(reentered_error());
    return mutex_.locked([&](T& value, bool poisoned) -> R {
      if (poisoned) return fail(poisoned_error(mutex_.name()));
      const HolderMark mark(holder_);
      return f(value);
    });
  }
  // For getters with fallback values: nothing when poisoned or re-entered.
  std::optional<Guard> lock_unless_poisoned() {
    if (held_by_this_thread()) return std::nullopt;
    auto inner = mutex_.lock_ignoring_poison();
    if (mutex_.poisoned()) return std::nullopt;
    return Guard(this, std::move(inner));
  }

  bool held_by_this_thread() const {
    return holder_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  bool poisoned() const { return mutex_.poisoned(); }

 private:
  Error reentered_error() const {
    return Error::invalid_data("{} mutex is already held by this thread", mutex_.name());
  }

  // Marks the calling thread as the holder for a scope inside the lock;
  // like a Guard, it forgets the holder before the mutex unlocks.
  class HolderMark {
   public:
    explicit HolderMark(std::atomic<std::thread::id>& holder) : holder_(holder) {
      holder_.store(std::this_thread::get_id(), std::memory_order_release);
    }
    HolderMark(const HolderMark&) = delete;
    HolderMark& operator=(const HolderMark&) = delete;
    ~HolderMark() { holder_.store(std::thread::id(), std::memory_order_release); }

   private:
    std::atomic<std::thread::id>& holder_;
  };

  Mutex<T> mutex_;
  // The thread between lock and unlock; the default id when free. Only the
  // holding thread stores its own id, so comparing with it is exact.
  std::atomic<std::thread::id> holder_{};
};

}  // namespace kelvaran
