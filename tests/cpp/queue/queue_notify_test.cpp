#include "queue/notify.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "util/fault.h"

namespace kelvaran {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

std::shared_ptr<CallbackSlot> slot_with(QueueNotify& notify, std::vector<std::string>& calls,
                                        std::string name) {
  auto slot = std::make_shared<CallbackSlot>(QueueKind::Dataset);
  EXPECT_TRUE(register_callback_slot(notify, slot));
  EXPECT_TRUE(slot->set(make_wake_callback([&calls, name] { calls.push_back(name); })));
  return slot;
}

TEST(QueueNotifyTest, SignalIsKeptUntilOneWaiterTakesIt) {
  QueueNotify notify;
  EXPECT_FALSE(notify.wait_until(in(1ms)));
  ASSERT_TRUE(notify.notify_all());
  // Set before anyone waited: the next wait returns at once and takes it.
  EXPECT_TRUE(notify.wait_until(in(10s)));
  EXPECT_FALSE(notify.take_signal());
}

TEST(QueueNotifyConcurrencyTest, OneSignalWakesOneOfTwoWaitersAtOnce) {
  QueueNotify notify;
  std::atomic<int> woke{0};
  std::atomic<int> waiting{0};
  auto waiter = [&] {
    waiting.fetch_add(1);
    if (notify.wait_until(in(300ms))) woke.fetch_add(1);
  };
  std::thread a(waiter);
  std::thread b(waiter);
  while (waiting.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(notify.notify_all());
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 1);
}

TEST(QueueNotifyTest, CallbacksRunInRegistrationOrderAndDeadSlotsLeave) {
  QueueNotify notify;
  std::vector<std::string> calls;
  auto first = slot_with(notify, calls, "first");
  auto second = slot_with(notify, calls, "second");
  auto third = slot_with(notify, calls, "third");
  auto empty = std::make_shared<CallbackSlot>(QueueKind::Dataset);
  ASSERT_TRUE(register_callback_slot(notify, empty));

  notify_data(notify);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(notify.take_signal());

  calls.clear();
  second.reset();  // the handle went away without clearing
  ASSERT_TRUE(third->clear());
  EXPECT_EQ(callback_slot_count(notify), 4u);
  notify_data(notify);
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  // Only the dead reference left; an emptied slot stays registered.
  EXPECT_EQ(callback_slot_count(notify), 3u);
}

TEST(QueueNotifyTest, SecondRegistrationFailsUntilCleared) {
  struct Case {
    const char* name;
    QueueKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"dataset", QueueKind::Dataset, "queue poll callback is already registered"},
      {"journal", QueueKind::Journal, "journal queue poll callback is already registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallbackSlot slot(c.kind);
    int which = 0;
    ASSERT_TRUE(slot.set(make_wake_callback([&] { which = 1; })));
    Status again = slot.set(make_wake_callback([&] { which = 2; }));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(again.error().message(), c.message);
    (*slot.current())();
    EXPECT_EQ(which, 1);  // the first one is kept

    ASSERT_TRUE(slot.clear());
    ASSERT_TRUE(slot.clear());  // clearing an empty slot succeeds
    ASSERT_TRUE(slot.set(make_wake_callback([&] { which = 3; })));
    (*slot.current())();
    EXPECT_EQ(which, 3);
  }
}

TEST(QueueNotifyTest, FailingCallbackIsLoggedAndTheNextStillRuns) {
  testing::LogCapture logs;
  QueueNotify notify;
  auto failing = std::make_shared<CallbackSlot>(QueueKind::Dataset);
  ASSERT_TRUE(register_callback_slot(notify, failing));
  ASSERT_TRUE(failing->set(make_wake_callback([] { internal_fault("callback broke"); })));
  std::vector<std::string> calls;
  auto after = slot_with(notify, calls, "after");

  notify_data(notify);
  notify_data(notify);
  EXPECT_EQ(calls.size(), 2u);
  int logged = 0;
  for (const auto& r : logs.records()) {
    if (r.message == "[queue] poll callback panicked") {
      EXPECT_EQ(r.target, "kelvaran::queue");
      EXPECT_EQ(r.level, log::Level::Warn);
      ++logged;
    }
  }
  EXPECT_EQ(logged, 2);
}

TEST(QueueNotifyTest, CallbackMayChangeSlotsAndSignalAgain) {
  // Callbacks run with no lock of the queue held: a callback that clears its
  // own slot and signals the queue again must not deadlock.
  QueueNotify notify;
  auto slot = std::make_shared<CallbackSlot>(QueueKind::Dataset);
  ASSERT_TRUE(register_callback_slot(notify, slot));
  int runs = 0;
  ASSERT_TRUE(slot->set(make_wake_callback([&] {
    ++runs;
    EXPECT_TRUE(slot->clear());
    EXPECT_TRUE(notify.notify_all());
    EXPECT_TRUE(register_callback_slot(notify, std::make_shared<CallbackSlot>(QueueKind::Dataset)));
  })));
  notify_data(notify);
  notify_data(notify);
  EXPECT_EQ(runs, 1);
}

TEST(QueueNotifyTest, ClearCallbackSlotsEmptiesEverySlotAndTheList) {
  QueueNotify notify;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<CallbackSlot>> group = {slot_with(notify, calls, "a"),
                                                      slot_with(notify, calls, "b")};
  auto held_by_handle = group[0];
  ASSERT_TRUE(clear_callback_slots(group));
  EXPECT_TRUE(group.empty());
  EXPECT_FALSE(held_by_handle->has_callback());
  notify_data(notify);
  EXPECT_TRUE(calls.empty());
}

TEST(QueueNotifyTest, DeferredScopeHoldsCallbacksBackUntilItsOwnerRunsThem) {
  // The caller's own lock, held while the signal is made (as a journaled
  // dataset write holds its dataset's mutex while the journal signals).
  std::mutex callers_lock;
  QueueNotify first;
  QueueNotify second;
  std::vector<std::string> calls;
  bool lock_was_free = false;
  auto a = slot_with(first, calls, "a");
  auto b = slot_with(second, calls, "b");
  auto c = std::make_shared<CallbackSlot>(QueueKind::Journal);
  ASSERT_TRUE(register_callback_slot(first, c));
  ASSERT_TRUE(c->set(make_wake_callback([&] {
    lock_was_free = callers_lock.try_lock();
    if (lock_was_free) callers_lock.unlock();
  })));

  DeferredWakeCallbacks deferred;
  {
    std::lock_guard held(callers_lock);
    notify_data(first);
    notify_data(second);
  }
  EXPECT_TRUE(calls.empty());
  // Waiters were woken at once all the same.
  EXPECT_TRUE(first.take_signal());
  const std::vector<WakeCallback> collected = deferred.finish();
  ASSERT_EQ(collected.size(), 3u);
  // Outside the scope, signals run their callbacks again at once.
  notify_data(second);
  EXPECT_EQ(calls, std::vector<std::string>{"b"});
  calls.clear();
  run_wake_callbacks(collected);
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(lock_was_free);
}

TEST(QueueNotifyTest, DeferredScopesNestAndAnUnfinishedOneDropsItsCallbacks) {
  QueueNotify notify;
  std::vector<std::string> calls;
  auto slot = slot_with(notify, calls, "a");
  DeferredWakeCallbacks outer;
  {
    DeferredWakeCallbacks inner;
    notify_data(notify);
    EXPECT_EQ(inner.finish().size(), 1u);
    notify_data(notify);  // the outer scope collects again
  }
  {
    DeferredWakeCallbacks abandoned;
    notify_data(notify);
  }
  notify_data(notify);
  EXPECT_EQ(outer.finish().size(), 2u);
  EXPECT_TRUE(calls.empty());
}

TEST(QueueNotifyTest, SignalsWithoutCallbacksStillTrimAndPickUpLaterCallbacks) {
  // A signal may skip the slot list when no slot holds a callback; each
  // step below must still see what a full walk would have done.
  QueueNotify notify;
  std::vector<std::string> calls;
  auto kept = std::make_shared<CallbackSlot>(QueueKind::Dataset);
  auto dropped = std::make_shared<CallbackSlot>(QueueKind::Journal);
  ASSERT_TRUE(register_callback_slot(notify, kept));
  ASSERT_TRUE(register_callback_slot(notify, dropped));
  notify_data(notify);
  EXPECT_EQ(callback_slot_count(notify), 2u);

  dropped.reset();  // gone without a callback ever registered
  notify_data(notify);
  EXPECT_EQ(callback_slot_count(notify), 1u);

  ASSERT_TRUE(kept->set(make_wake_callback([&] { calls.push_back("kept"); })));
  notify_data(notify);
  EXPECT_EQ(calls, std::vector<std::string>{"kept"});

  ASSERT_TRUE(kept->clear());
  notify_data(notify);
  EXPECT_EQ(calls.size(), 1u);

  // Registered with a callback already in place, and a slot that dies
  // holding one: both are counted.
  auto preset = std::make_shared<CallbackSlot>(QueueKind::Dataset);
  ASSERT_TRUE(preset->set(make_wake_callback([&] { calls.push_back("preset"); })));
  ASSERT_TRUE(register_callback_slot(notify, preset));
  auto dying = slot_with(notify, calls, "dying");
  notify_data(notify);
  EXPECT_EQ(calls, (std::vector<std::string>{"kept", "preset", "dying"}));
  dying.reset();
  preset.reset();
  notify_data(notify);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(callback_slot_count(notify), 1u);
}

TEST(QueueNotifyTest, ASlotRegisteredTwiceOrWithTwoQueuesRunsForEach) {
  QueueNotify first;
  QueueNotify second;
  std::vector<std::string> calls;
  auto shared = slot_with(first, calls, "s");
  ASSERT_TRUE(register_callback_slot(second, shared));
  ASSERT_TRUE(register_callback_slot(first, shared));
  notify_data(first);
  EXPECT_EQ(calls, (std::vector<std::string>{"s", "s"}));
  calls.clear();
  notify_data(second);
  EXPECT_EQ(calls, std::vector<std::string>{"s"});
  calls.clear();
  ASSERT_TRUE(shared->clear());
  shared.reset();
  notify_data(first);
  notify_data(second);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(callback_slot_count(first), 0u);
  EXPECT_EQ(callback_slot_count(second), 0u);
}

TEST(QueueNotifyConcurrencyTest, ARepeatedSignalWakesASecondWaiterOnceTheFirstTookIt) {
  // A signal that finds the flag already set and nobody waiting changes
  // nothing; once a poller has taken the flag, the next signal sets it again
  // for a waiter that came later.
  QueueNotify notify;
  ASSERT_TRUE(notify.notify_all());
  ASSERT_TRUE(notify.notify_all());
  EXPECT_TRUE(notify.take_signal());
  EXPECT_FALSE(notify.take_signal());

  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = notify.wait_until(in(10s)); });
  ASSERT_TRUE(notify.notify_all());
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_FALSE(notify.take_signal());

  // Both pollers of one push (two signals) look at once.
  std::atomic<int> looked{0};
  std::atomic<int> waiting{0};
  auto poller = [&] {
    waiting.fetch_add(1);
    if (notify.wait_until(in(10s))) looked.fetch_add(1);
  };
  std::thread a(poller);
  std::thread b(poller);
  while (waiting.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(notify.notify_all());
  // The first signal woke one waiter, which took the flag; the second must
  // set it again for the other.
  while (looked.load() < 1) std::this_thread::yield();
  ASSERT_TRUE(notify.notify_all());
  a.join();
  b.join();
  EXPECT_EQ(looked.load(), 2);
}

}  // namespace
}  // namespace kelvaran
