/*
 * Tests for the poisoning Mutex and RwLock wrappers. A guard that is released while an
 * InternalFault unwinds marks the lock poisoned. After that, lock and read return an InvalidData
 * error that names the label passed in. The _or_fault variants throw InternalFault instead, and
 * lock_ignoring_poison still reaches the data.
 */
#include "util/lock.h"

#include <gtest/gtest.h>

namespace kelvaran {
namespace {

// Runs fn and swallows only InternalFault, so any guard taken inside fn is released during
// unwinding.
template <class Fn>
void fault_while(Fn&& fn) {
  try {
    fn();
  } catch (const InternalFault&) {
  }
}

TEST(PoisoningMutex, AFaultWhileHeldPoisonsTheLockForDataOperations) {
  Mutex<int> m;
  // The guard is a temporary, so it is released at the end of this statement and the lock is free
  // again for the faulting lambda.
  ASSERT_TRUE(m.lock("dataset"));
  fault_while([&] {
    auto g = m.lock("dataset");
    **g = 5;
    internal_fault("boom");
  });
  EXPECT_TRUE(m.poisoned());
  auto r = m.lock("dataset");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid data: dataset mutex poisoned");
  EXPECT_THROW(m.lock_or_fault("dirty-item queue"), InternalFault);
  EXPECT_EQ(*m.lock_ignoring_poison(), 5);
}

TEST(PoisoningMutex, AnOrdinaryReleaseLeavesTheLockHealthy) {
  Mutex<int> m;
  { auto g = m.lock_or_fault("x"); }
  EXPECT_FALSE(m.poisoned());
  // A guard created while an unrelated exception was already unwinding does
  // not poison on its own ordinary release.
  struct Probe {
    Mutex<int>* m;
    ~Probe() { auto g = m->lock_ignoring_poison(); }
  };
  try {
    Probe p{&m};
    throw InternalFault("outer");
  } catch (const InternalFault&) {
  }
  EXPECT_FALSE(m.poisoned());
}

// A reader guard released by a fault leaves the lock healthy; only a writer guard released that
// way poisons it.
TEST(PoisoningRwLock, OnlyAWriterUnwindingPoisonsIt) {
  RwLock<int> l;
  fault_while([&] {
    auto g = l.read_or_fault("cache");
    internal_fault("reader");
  });
  EXPECT_FALSE(l.poisoned());
  fault_while([&] {
    auto g = l.write_or_fault("cache");
    internal_fault("writer");
  });
  EXPECT_TRUE(l.poisoned());
  EXPECT_THROW(l.write_or_fault("block cache"), InternalFault);
  EXPECT_EQ(l.read("open-dataset map").error().to_string(),
            "invalid data: open-dataset map mutex poisoned");
}

}  // namespace
}  // namespace kelvaran
