// Wake-ups of one queue: the flag and condition variable its blocking polls
// wait on, and the wake callbacks that consumer handles register. A writer
// signals after every new record (the dataset while its queue is open, the
// journal after each append); the same code serves both queue kinds.
//
// Locking: the slot list, the notified flag and every CallbackSlot have a
// mutex of their own; none is held while another is taken, except that
// invoke_poll_callbacks locks each slot inside the slot list's mutex.
// Callbacks themselves run with no lock of this file held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "queue/queue_kind.h"
#include "util/error.h"
#include "util/lock.h"

namespace kelvaran {

// A callable that takes nothing and returns nothing, callable from any
// thread. It is called through a shared copy, so replacing or clearing a slot
// while a call runs is safe. It must only wake external processing: it runs
// on the writer's thread before the write returns.
using WakeCallback = std::shared_ptr<const std::function<void()>>;

inline WakeCallback make_wake_callback(std::function<void()> f) {
  return std::make_shared<const std::function<void()>>(std::move(f));
}

class QueueNotify;

// What a queue's signal needs to know to skip its slot list: how many of
// the slots registered with it are alive, and how many of those hold a
// callback. Shared by the QueueNotify and its slots, so that a slot that
// outlives its queue still has somewhere to count down.
struct CallbackSlotCounts {
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> armed{0};
};

// One consumer handle's callback: empty when the handle is opened. Owned
// (shared) by the handle and, for a dataset queue, by its consumer group.
class CallbackSlot {
 public:
  explicit CallbackSlot(QueueKind kind);
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;
  // Counts itself out of the queue it was registered with.
  ~CallbackSlot();

  // Registers `callback`, or clears the slot when it is nullopt (clearing an
  // empty slot succeeds). A second registration fails with InvalidData "queue
  // poll callback is already registered" and keeps the first; a poisoned
  // slot is InvalidData "queue callback slot mutex poisoned" (both prefixed
  // "journal " for a journal queue).
  Status set(std::optional<WakeCallback> callback);
  // Drops the callback; the poisoned-slot error as above.
  Status clear() { return set(std::nullopt); }
  // A shared copy of the callback; nothing when empty or poisoned.
  WakeCallback current();
  bool has_callback();

  QueueKind kind() const { return kind_; }

 private:
  friend Status register_callback_slot(QueueNotify& notify,
                                       const std::shared_ptr<CallbackSlot>& slot);

  const QueueKind kind_;
  // Guarded by callback_'s mutex: the counts of the first queue the slot was
  // registered with; null before that.
  std::shared_ptr<CallbackSlotCounts> counts_;
  Mutex<std::optional<WakeCallback>> callback_;
};

// One per queue, shared by the queue, its consumer handles and the writer
// that signals it; it lives as long as its last holder.
class QueueNotify {
 public:
  QueueNotify() = default;
  QueueNotify(const QueueNotify&) = delete;
  QueueNotify& operator=(const QueueNotify&) = delete;

  // Sets the notified flag and wakes every waiting poller. A poisoned flag
  // mutex is InvalidData "notify mutex poisoned".
  Status notify_all();

  // Waits until the flag is set, `stop` holds or `deadline` passes. When the
  // flag is set it is taken (cleared) and the result is true: one signal lets
  // one waiting poller look for data. `stop` is asked again at every wake-up:
  // a close sets its closed flags before it signals, and each poller it woke
  // must return, not only the one that would take the flag, which a stopped
  // poller leaves to another. A poisoned flag mutex is an internal fault.
  bool wait_until(std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& stop = nullptr);
  // Takes the flag without waiting; whether it was set.
  bool take_signal();
  // How many pollers are inside wait_until; for tests and inspection.
  std::size_t waiting_pollers() const { return waiters_.load(std::memory_order_acquire); }

 private:
  friend Status register_callback_slot(QueueNotify& notify,
                                       const std::shared_ptr<CallbackSlot>& slot);
  friend void invoke_poll_callbacks(QueueNotify& notify);
  friend std::size_t callback_slot_count(QueueNotify& notify);

  // Whether a signal can skip the slot list: no live slot holds a callback
  // and the list holds no dead reference to trim, so walking it would
  // change nothing and run nothing.
  bool nothing_to_invoke() const;

  // In order of registration; weak so that the list never keeps a slot
  // alive. Dead references leave it only when the callbacks next run.
  Mutex<std::vector<std::weak_ptr<CallbackSlot>>> slots_{"queue callback"};
  // The list's length, written with the list's mutex held.
  std::atomic<std::size_t> listed_{0};
  // Set when a slot already counted by another queue was registered here:
  // the counts no longer tell about this list, which is then always walked.
  std::atomic<bool> uncounted_{false};
  const std::shared_ptr<CallbackSlotCounts> counts_ = std::make_shared<CallbackSlotCounts>();
  Mutex<bool> notified_{"notify"};
  std::condition_variable wakeup_;
  // Mirrors of the flag and of the number of pollers inside wait_until,
  // both written with notified_'s mutex held, so that a signal that would
  // change nothing can be told without taking it.
  std::atomic<bool> signalled_{false};
  std::atomic<std::size_t> waiters_{0};
};

// Appends a weak reference to `slot`. A poisoned list is InvalidData "queue
// callback mutex poisoned" (for both queue kinds).
Status register_callback_slot(QueueNotify& notify, const std::shared_ptr<CallbackSlot>& slot);

// Runs the registered callbacks in registration order on the calling thread,
// after the slot list is unlocked; trims dead references. A poisoned list or
// slot is skipped silently. A callback that throws is caught and logged
// (warn, kelvaran::queue, "[queue] poll callback panicked"); the next one
// still runs. Inside a DeferredWakeCallbacks scope the callbacks are queued
// there instead.
void invoke_poll_callbacks(QueueNotify& notify);

// The length of the slot list, dead references included; for tests and
// inspection.
std::size_t callback_slot_count(QueueNotify& notify);

// Empties every slot of a consumer group's list, in order, then the list. A
// poisoned slot stops at once with its error; the slots not yet visited keep
// their callbacks and the list is left as it is.
Status clear_callback_slots(std::vector<std::shared_ptr<CallbackSlot>>& slots);

// Runs `calls` in order on the calling thread. A callback that throws is
// caught and logged as invoke_poll_callbacks does; the next one still runs.
// The forced unwind of a thread being ended passes through.
void run_wake_callbacks(const std::vector<WakeCallback>& calls);

// While one is alive on a thread, invoke_poll_callbacks on that thread
// queues the callbacks it would run instead of running them, so that a
// caller further up, whose own locks the signalling code may hold (a
// journaled dataset write holds its dataset's mutex while the journal
// signals), can run them once every engine lock is released. Scopes nest;
// the innermost collects. Not movable: it is its thread's current scope.
class DeferredWakeCallbacks {
 public:
  DeferredWakeCallbacks();
  DeferredWakeCallbacks(const DeferredWakeCallbacks&) = delete;
  DeferredWakeCallbacks& operator=(const DeferredWakeCallbacks&) = delete;
  // Stops collecting if finish() was not called; what was collected is
  // dropped without being run.
  ~DeferredWakeCallbacks();

  // Stops collecting (the enclosing scope, if any, collects again) and
  // hands over the callbacks collected, in the order they were signalled.
  std::vector<WakeCallback> finish();

 private:
  friend void invoke_poll_callbacks(QueueNotify& notify);

  // This thread's current-scope slot, looked up once: a thread-local of a
  // shared object costs a call per lookup.
  DeferredWakeCallbacks** const current_;
  DeferredWakeCallbacks* previous_;
  bool active_ = true;
  std::vector<WakeCallback> calls_;
};

// Runs `wake`, a writer's wake-up for a change already made. Out of memory,
// what is left of it is dropped rather than reported: the change stands, and
// a caller told that it failed would make it a second time (a queue push
// would deliver its record twice). A poller still tries again at its
// deadline, and the next change runs the callbacks.
template <class Wake>
void wake_after_change(Wake&& wake) {
  try {
    std::forward<Wake>(wake)();
  } catch (const std::bad_alloc&) {
  }
}

// A writer's signal: notify_all, then, only if it succeeded, the callbacks.
// Its failure is dropped (out of memory too): the writer's operation has
// already succeeded.
void notify_data(QueueNotify& notify);

// Wake-ups due for changes already made, held while the thread that made
// them still holds engine locks that a callback may take, and run once it
// has released them: on that thread, in the order they were held, each
// through wake_after_change. The one way to run a wake-up after an unlock:
// a dataset holds its queue's callbacks until its write path has released
// the dataset's mutex, and a JournalWakeScope holds the journal queue's
// signals the same way. Movable (the moved-from value holds nothing); not
// shared between threads.
class HeldWakeUps {
 public:
  enum class Due : std::uint8_t {
    // The pollers were woken when the change was made; the callbacks are due.
    Callbacks,
    // The whole signal is due (notify_data).
    Signal,
  };

  HeldWakeUps() = default;
  HeldWakeUps(HeldWakeUps&& other) noexcept;
  HeldWakeUps& operator=(HeldWakeUps&& other) noexcept;
  HeldWakeUps(const HeldWakeUps&) = delete;
  HeldWakeUps& operator=(const HeldWakeUps&) = delete;
  // Drops what is still held without running it.
  ~HeldWakeUps() = default;

  // Holds one wake-up of `notify`. The usual case, wake-ups of one queue,
  // allocates nothing; one of a second queue may run out of memory.
  void hold(std::shared_ptr<QueueNotify> notify, Due due);
  bool empty() const { return first_.count == 0; }
  // Runs every wake-up held and forgets it. They are taken out first: one
  // that a callback makes due while they run is held again, for the next
  // run.
  void run();

 private:
  // `count` wake-ups of `notify`, all due the same way.
  struct Held {
    std::shared_ptr<QueueNotify> notify;
    Due due = Due::Signal;
    std::size_t count = 0;
  };
  static void run_held(const Held& held);

  Held first_;
  // Held after first_, when a wake-up of another queue or due another way
  // came later.
  std::vector<Held> others_;
};

}  // namespace kelvaran
