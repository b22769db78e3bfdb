#include "queue/notify.h"

#include <exception>
#include <iterator>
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

Status CallbackSlot::set(std::optional<WakeCallback> callback) {
  KV_ASSIGN(auto guard, callback_.lock(slot_lock_name(kind_)));
  if (!callback) {
    guard->reset();
    return {};
  }
  if (guard->has_value()) {
    return fail_invalid("{}queue poll callback is already registered",
                        kind_ == QueueKind::Journal ? "journal " : "");
  }
  *guard = std::move(*callback);
  return {};
}

WakeCallback CallbackSlot::current() {
  auto guard = callback_.lock_ignoring_poison();
  if (callback_.poisoned() || !guard->has_value()) return nullptr;
  return **guard;
}

bool CallbackSlot::has_callback() { return current() != nullptr; }

Status QueueNotify::notify_all() {
  {
    KV_ASSIGN(auto guard, notified_.lock("notify"));
    *guard = true;
    // Woken under the lock: a waiter cannot miss the flag between its check
    // and its wait.
    wakeup_.notify_all();
  }
  return {};
}

bool QueueNotify::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto guard = notified_.lock_or_fault("queue notify");
  wakeup_.wait_until(guard.native(), deadline, [&] { return *guard; });
  if (notified_.poisoned()) poisoned_fault("queue notify");
  const bool signalled = *guard;
  *guard = false;
  return signalled;
}

bool QueueNotify::take_signal() {
  auto guard = notified_.lock_or_fault("queue notify");
  return std::exchange(*guard, false);
}

Status register_callback_slot(QueueNotify& notify, const std::shared_ptr<CallbackSlot>& slot) {
  KV_ASSIGN(auto guard, notify.slots_.lock("queue callback"));
  guard->push_back(slot);
  return {};
}

void run_wake_callbacks(const std::vector<WakeCallback>& calls) {
  for (const WakeCallback& cb : calls) {
    try {
      (*cb)();
    } catch (...) {
      log::warn(kLogTarget, "[queue] poll callback panicked");
    }
  }
}

DeferredWakeCallbacks::DeferredWakeCallbacks() : previous_(t_deferred) { t_deferred = this; }

DeferredWakeCallbacks::~DeferredWakeCallbacks() {
  if (active_) t_deferred = previous_;
}

std::vector<WakeCallback> DeferredWakeCallbacks::finish() {
  if (active_) {
    if (t_deferred != this) internal_fault("wake callback scopes ended out of order");
    t_deferred = previous_;
    active_ = false;
  }
  return std::move(calls_);
}

void invoke_poll_callbacks(QueueNotify& notify) {
  std::vector<WakeCallback> calls;
  {
    auto guard = notify.slots_.lock_ignoring_poison();
    if (notify.slots_.poisoned()) return;
    std::erase_if(*guard, [&](const std::weak_ptr<CallbackSlot>& weak) {
      return !keep_live_callback_slot(weak, calls);
    });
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
  if (notify.notify_all()) invoke_poll_callbacks(notify);
}

}  // namespace kelvaran
