/*
 * Keeps the level in an atomic that is read without locking, and the sink pointer under a mutex.
 */
#include "util/log.h"

#include <mutex>

namespace kelvaran::log {

namespace detail {
// Starts at Off, so nothing is emitted until set_level is called.
std::atomic<int> g_level{static_cast<int>(Level::Off)};
}  // namespace detail

namespace {
std::mutex g_sink_mutex;
Sink* g_sink = nullptr;  // guarded by g_sink_mutex
}  // namespace

void set_level(Level l) { detail::g_level.store(static_cast<int>(l), std::memory_order_relaxed); }
Level level() { return static_cast<Level>(detail::g_level.load(std::memory_order_relaxed)); }

void set_sink(Sink* sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = sink;
}

void detail::emit(Level l, std::string_view target, std::string message) {
  // The lock is held through write, so set_sink waits for a running write before it swaps or
  // removes the sink.
  std::lock_guard lock(g_sink_mutex);
  if (g_sink != nullptr) g_sink->write(l, target, message);
}

}  // namespace kelvaran::log
