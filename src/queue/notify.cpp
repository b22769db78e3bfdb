#include "queue/notify.h"

#include <cxxabi.h>

#include <exception>
#include <iterator>
#include <new>
#include <string_view>

#include "util/log.h"

namespace kelvaran {

namespace {

constexpr std::string_view kLogTarget = "kelvaran::queue";

// The innermost live DeferredWakeCallbacks of this thread, if any.
thread_local DeferredWakeCallbacks* t_deferred = nullptr;

std::string_view slot_lock_name(QueueKind kind) {
  return kind == QueueKind::Journal ? "journal queue callback slot" : "queue callback slot";
}

// Whether a list element still names a live slot; a live one's callback, if
// any, is copied into `calls`.
bool keep_live_callback_slot(const std::weak_ptr<CallbackSlot>& weak,
                             std::vector<WakeCallback>& calls) {
  std::shared_ptr<CallbackSlot> slot = weak.lock();
  if (!slot) return false;
  if (WakeCallback cb = slot->current()) calls.push_back(std::move(cb));
  return true;
}

}  // namespace

CallbackSlot::CallbackSlot(QueueKind kind) : kind_(kind), callback_(slot_lock_name(kind)) {}

CallbackSlot::~CallbackSlot() {
  if (!counts_) return;
  // No other reference exists any more, so nothing can hold the mutex.
  if (callback_.lock_ignoring_poison()->has_value()) {
    counts_->armed.fetch_sub(1, std::memory_order_acq_rel);
  }
  counts_->live.fetch_sub(1, std::memory_order_acq_rel);
}

Status CallbackSlot::set(std::optional<WakeCallback> callback) {
  KV_ASSIGN(auto guard, callback_.lock());
  if (!callback) {
    if (guard->has_value() && counts_) counts_->armed.fetch_sub(1, std::memory_order_acq_rel);
    guard->reset();
    return {};
  }
  if (guard->has_value()) {
    return fail_invalid("{}queue poll callback is already registered",
                        kind_ == QueueKind::Journal ? "journal " : "");
  }
  *guard = std::move(*callback);
  if (counts_) counts_->armed.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

WakeCallback CallbackSlot::current() {
  auto guard = callback_.lock_ignoring_poison();
  if (callback_.poisoned() || !guard->has_value()) return nullptr;
  return **guard;
}

bool CallbackSlot::has_callback() { return current() != nullptr; }

Status QueueNotify::notify_all() {
  if (notified_.poisoned()) return fail(poisoned_error(notified_.name()));
  // Already set and nobody waiting: setting it again would change nothing
  // and wake nobody. Both are only written with the mutex held, and a
  // poller that has not started waiting yet finds the flag set.
  if (signalled_.load(std::memory_order_acquire) && waiters_.load(std::memory_order_acquire) == 0) {
    return {};
  }
  {
    KV_ASSIGN(auto guard, notified_.lock());
    *guard = true;
    signalled_.store(true, std::memory_order_release);
    // Woken under the lock: a waiter cannot miss the flag between its check
    // and its wait.
    wakeup_.notify_all();
  }
  return {};
}

bool QueueNotify::wait_until(std::chrono::steady_clock::time_point deadline,
                             const std::function<bool()>& stop) {
  auto guard = notified_.lock_or_fault();
  waiters_.fetch_add(1, std::memory_order_acq_rel);
  bool stopped = false;
  wakeup_.wait_until(guard.native(), deadline, [&] {
    stopped = stop && stop();
    return *guard || stopped;
  });
  waiters_.fetch_sub(1, std::memory_order_acq_rel);
  if (notified_.poisoned()) poisoned_fault(notified_.name());
  if (stopped) return false;
  const bool signalled = *guard;
  *guard = false;
  signalled_.store(false, std::memory_order_release);
  return signalled;
}

bool QueueNotify::take_signal() {
  auto guard = notified_.lock_or_fault();
  signalled_.store(false, std::memory_order_release);
  return std::exchange(*guard, false);
}

Status register_callback_slot(QueueNotify& notify, const std::shared_ptr<CallbackSlot>& slot) {
  KV_ASSIGN(auto guard, notify.slots_.lock());
  {
    // Taken inside the list's mutex, as the walk does.
    auto held = slot->callback_.lock_ignoring_poison();
    if (!slot->counts_) {
      slot->counts_ = notify.counts_;
      notify.counts_->live.fetch_add(1, std::memory_order_acq_rel);
      if (held->has_value()) notify.counts_->armed.fetch_add(1, std::memory_order_acq_rel);
    } else {
      // Already counted, by another queue or by this one (then its one count
      // would stand for two entries of the list).
      notify.uncounted_.store(true, std::memory_order_release);
    }
  }
  guard->push_back(slot);
  notify.listed_.store(guard->size(), std::memory_order_release);
  return {};
}

bool QueueNotify::nothing_to_invoke() const {
  if (uncounted_.load(std::memory_order_acquire)) return false;
  if (counts_->armed.load(std::memory_order_acquire) != 0) return false;
  return listed_.load(std::memory_order_acquire) == counts_->live.load(std::memory_order_acquire);
}

void run_wake_callbacks(const std::vector<WakeCallback>& calls) {
  for (const WakeCallback& cb : calls) {
    try {
      (*cb)();
    } catch (const abi::__forced_unwind&) {
      // The thread is being ended (pthread_exit, or an embedding
      // interpreter that stops its threads so): the unwind must go on.
      throw;
    } catch (...) {
      log::warn(kLogTarget, "[queue] poll callback panicked");
    }
  }
}

DeferredWakeCallbacks::DeferredWakeCallbacks() : current_(&t_deferred), previous_(*current_) {
  *current_ = this;
}

DeferredWakeCallbacks::~DeferredWakeCallbacks() {
  if (active_) *current_ = previous_;
}

std::vector<WakeCallback> DeferredWakeCallbacks::finish() {
  if (active_) {
    if (*current_ != this) internal_fault("wake callback scopes ended out of order");
    *current_ = previous_;
    active_ = false;
  }
  return std::move(calls_);
}

void invoke_poll_callbacks(QueueNotify& notify) {
  // The usual write: handles are open but none has a callback. Walking the
  // list would take every slot's mutex to find nothing.
  if (notify.nothing_to_invoke()) return;
  std::vector<WakeCallback> calls;
  {
    auto guard = notify.slots_.lock_ignoring_poison();
    if (notify.slots_.poisoned()) return;
    // Room for every callback before the walk, so that the walk allocates
    // nothing: an allocation failing inside it would unwind through the
    // list's lock and poison it, and with it every later wake-up of the
    // queue. Out of memory here, this wake-up's callbacks are dropped and
    // the lock is released as usual.
    try {
      calls.reserve(guard->size());
    } catch (const std::bad_alloc&) {
      return;
    }
    std::erase_if(*guard, [&](const std::weak_ptr<CallbackSlot>& weak) {
      return !keep_live_callback_slot(weak, calls);
    });
    notify.listed_.store(guard->size(), std::memory_order_release);
  }
  if (DeferredWakeCallbacks* deferred = t_deferred) {
    deferred->calls_.insert(deferred->calls_.end(), std::make_move_iterator(calls.begin()),
                            std::make_move_iterator(calls.end()));
    return;
  }
  run_wake_callbacks(calls);
}

std::size_t callback_slot_count(QueueNotify& notify) {
  return notify.slots_.lock_ignoring_poison()->size();
}

Status clear_callback_slots(std::vector<std::shared_ptr<CallbackSlot>>& slots) {
  for (const auto& slot : slots) KV_TRY(slot->clear());
  slots.clear();
  return {};
}

void notify_data(QueueNotify& notify) {
  wake_after_change([&] {
    if (notify.notify_all()) invoke_poll_callbacks(notify);
  });
}

HeldWakeUps::HeldWakeUps(HeldWakeUps&& other) noexcept
    : first_(std::exchange(other.first_, Held{})), others_(std::exchange(other.others_, {})) {}

HeldWakeUps& HeldWakeUps::operator=(HeldWakeUps&& other) noexcept {
  first_ = std::exchange(other.first_, Held{});
  others_ = std::exchange(other.others_, {});
  return *this;
}

void HeldWakeUps::hold(std::shared_ptr<QueueNotify> notify, Due due) {
  if (first_.count == 0) {
    first_ = Held{std::move(notify), due, 1};
  } else if (first_.notify == notify && first_.due == due) {
    ++first_.count;
  } else {
    others_.push_back(Held{std::move(notify), due, 1});
  }
}

void HeldWakeUps::run() {
  // The usual case: the change made nothing due.
  if (empty()) return;
  const Held first = std::exchange(first_, Held{});
  const std::vector<Held> others = std::exchange(others_, {});
  run_held(first);
  for (const Held& held : others) run_held(held);
}

void HeldWakeUps::run_held(const Held& held) {
  for (std::size_t i = 0; i < held.count; ++i) {
    if (held.due == Due::Signal) {
      notify_data(*held.notify);
    } else {
      wake_after_change([&] { invoke_poll_callbacks(*held.notify); });
    }
  }
}

}  // namespace kelvaran
