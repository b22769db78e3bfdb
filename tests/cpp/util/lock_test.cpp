/*
 * Exercises the poisoning locks. Mutex, OwnedMutex and RwLock become poisoned when an
 * InternalFault unwinds while a writer holds them. After that, the Result-returning forms give an
 * InvalidData error, the _or_fault forms throw, and the ignoring or locked forms still reach the
 * value. OwnedMutex also refuses a nested with from the thread that holds it.
 */
#include "util/lock.h"

#include <gtest/gtest.h>

#include "util/owned_mutex.h"

namespace kelvaran {
namespace {

// Swallows only InternalFault, so the test can inspect the lock after the unwind has released the
// guard.
template <class Fn>
void fault_while(Fn&& fn) {
  try {
    fn();
  } catch (const InternalFault&) {
  }
}

// The name given at construction is the one both forms report.
TEST(PoisoningMutex, AFaultWhileHeldPoisonsTheLockUnderItsName) {
  Mutex<int> m("dataset");
  // The guard lives only until the end of this statement, so the lock is healthy and free before
  // the fault.
  ASSERT_TRUE(m.lock());
  fault_while([&] {
    // g is a Result wrapping a guard, so the value needs two dereferences, and the guard is still
    // held when the fault unwinds.
    auto g = m.lock();
    **g = 5;
    internal_fault("boom");
  });
  EXPECT_TRUE(m.poisoned());
  // Both failing forms report poisoning, as "mutex poisoned" in the Result and as "lock poisoned"
  // in the fault.
  auto r = m.lock();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid data: dataset mutex poisoned");
  try {
    (void)m.lock_or_fault();
    ADD_FAILURE() << "a poisoned lock was taken";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "dataset lock poisoned");
  }
  // The value written before the fault survives.
  EXPECT_EQ(*m.lock_ignoring_poison(), 5);
}

TEST(PoisoningMutex, AnOrdinaryReleaseLeavesTheLockHealthy) {
  Mutex<int> m("x");
  { auto g = m.lock_or_fault(); }
  EXPECT_FALSE(m.poisoned());
  // A guard created while an unrelated exception was already unwinding does
  // not poison on its own ordinary release.
  struct Probe {
    Mutex<int>* m;
    // This destructor runs during the unwind of "outer", takes a guard and releases it normally,
    // and that release must not count as a fault.
    ~Probe() { auto g = m->lock_ignoring_poison(); }
  };
  try {
    Probe p{&m};
    throw InternalFault("outer");
  } catch (const InternalFault&) {
  }
  EXPECT_FALSE(m.poisoned());
}

// The scoped form sees the unwinding through a handler instead of counting
// uncaught exceptions: the same poisoning, and the lock is free afterwards.
TEST(PoisoningMutex, TheScopedFormPoisonsOnAFaultAndOnlyThen) {
  Mutex<int> m("block cache");
  // with_or_fault returns the callback's result, here the assigned 3.
  EXPECT_EQ(m.with_or_fault([](int& v) { return v = 3; }), 3);
  EXPECT_FALSE(m.poisoned());
  fault_while([&] {
    m.with_or_fault([](int& v) {
      v = 4;
      internal_fault("boom");
    });
  });
  EXPECT_TRUE(m.poisoned());
  EXPECT_THROW(m.with_or_fault([](int&) {}), InternalFault);
  // locked hands over the poisoned flag, so it returns 4, the value left by the faulting callback.
  EXPECT_EQ(m.locked([](int& v, bool poisoned) { return poisoned ? v : -1; }), 4);
  EXPECT_EQ(m.lock().error().to_string(), "invalid data: block cache mutex poisoned");
}

TEST(OwnedMutex, TheScopedFormRefusesReentryAndReportsPoisoning) {
  OwnedMutex<int> m("dataset", std::in_place, 1);
  const Result<int> nested = m.with([&](int&) -> Result<int> {
    EXPECT_TRUE(m.held_by_this_thread());
    // A nested with on the holding thread returns an error instead of blocking on itself.
    const Result<int> inner = m.with([](int& v) -> Result<int> { return v; });
    EXPECT_FALSE(inner);
    if (!inner) return fail(inner.error());
    return 0;
  });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().to_string(),
            "invalid data: dataset mutex is already held by this thread");
  // The held flag clears when the outer with returns, even though it returned an error.
  EXPECT_FALSE(m.held_by_this_thread());
  EXPECT_FALSE(m.poisoned());

  fault_while([&] {
    (void)m.with([](int& v) -> Result<int> {
      v = 2;
      internal_fault("boom");
    });
  });
  EXPECT_TRUE(m.poisoned());
  EXPECT_FALSE(m.held_by_this_thread());
  const Result<int> after = m.with([](int& v) -> Result<int> { return v; });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "invalid data: dataset mutex poisoned");
}

// A reader unwinding leaves the lock healthy, since readers cannot have changed the value.
TEST(PoisoningRwLock, OnlyAWriterUnwindingPoisonsIt) {
  RwLock<int> l("open-dataset map");
  fault_while([&] {
    auto g = l.read_or_fault();
    internal_fault("reader");
  });
  EXPECT_FALSE(l.poisoned());
  fault_while([&] {
    auto g = l.write_or_fault();
    internal_fault("writer");
  });
  EXPECT_TRUE(l.poisoned());
  EXPECT_THROW(l.write_or_fault(), InternalFault);
  // The RwLock's poisoned error uses the same "mutex poisoned" text as Mutex.
  EXPECT_EQ(l.read().error().to_string(), "invalid data: open-dataset map mutex poisoned");
}

}  // namespace
}  // namespace kelvaran
