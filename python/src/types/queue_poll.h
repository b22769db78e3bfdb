// The blocking poll of both consumer classes. The wait runs with the
// interpreter lock released, so other Python threads (a producer, or the
// thread that closes the queue) run meanwhile, and in slices of at most
// kPollSlice: between two slices the lock is taken back and pending signals
// are handled, so Ctrl-C raises KeyboardInterrupt within one slice. Each
// slice is one engine poll (an attempt, a wait for a signal of new data, a
// last attempt), so a record is still handed out as soon as a write
// signals it, and a close wakes the wait at once.
//
// A poll with timeout 0 makes its single attempt with the lock held: it
// waits for nothing, and that saves the release on the hot path.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "binding/object.h"
#include "binding/released_lock.h"
#include "binding/result.h"
#include "binding/to_python.h"
#include "engine/convert_engine.h"

namespace kelvaran::py {

inline constexpr std::chrono::milliseconds kPollSlice{100};

// `consumer.poll(milliseconds)` with the rules above. The engine consumer
// must be safe to poll from several threads at once (both kinds are: a
// poll changes only the shared, locked group state).
template <class Consumer>
auto poll_interruptible(Consumer& consumer, std::uint64_t timeout_ms)
    -> PyResult<typename decltype(consumer.poll(std::chrono::milliseconds{}))::value_type> {
  using Clock = std::chrono::steady_clock;
  if (timeout_ms == 0) return lift(consumer.poll(std::chrono::milliseconds{0}));
  const Clock::time_point start = Clock::now();
  for (;;) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const std::uint64_t left =
        timeout_ms > static_cast<std::uint64_t>(elapsed) ? timeout_ms - elapsed : 0;
    const std::chrono::milliseconds slice{
        std::min<std::uint64_t>(left, static_cast<std::uint64_t>(kPollSlice.count()))};
    auto got = [&] {
      ReleasedInterpreterLock released;
      return consumer.poll(slice);
    }();
    if (!got || got->has_value()) return lift(std::move(got));
    if (left <= static_cast<std::uint64_t>(kPollSlice.count())) return lift(std::move(got));
    if (PyErr_CheckSignals() != 0) return PyErr::fetch();
  }
}

// What a poll delivered, as a Python object: None, or the record's tuple.
// When the tuple cannot be made the caller never gets the record, so its
// delivery is taken back and the next poll hands it out again; left running,
// it would wait for its expiry, or for good without one.
template <class Consumer, class Item, class Key>
PyResult<Object> delivered(Consumer& consumer, PyResult<std::optional<Item>> polled, Key key) {
  if (!polled) return std::move(polled).error();
  if (!*polled) return Object::borrow(Py_None);
  const std::int64_t at = key(**polled);
  PyObject* made = nullptr;
  try {
    made = to_python(**polled);
  } catch (...) {
    (void)consumer.take_back(at);
    throw;
  }
  if (made == nullptr) {
    (void)consumer.take_back(at);
    return PyErr::fetch();
  }
  return Object::steal(made);
}

}  // namespace kelvaran::py
