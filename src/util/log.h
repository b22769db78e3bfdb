// The logging facade: targets ("kelvaran::segment", ...), levels error, warn
// and info, one process-wide sink. The level starts off and nothing is
// formatted while a record's level is filtered out, so logging costs one
// relaxed atomic load when it is off (the Python module never turns it on).
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelvaran::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3 };

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Records at or below this level are emitted. Initially Off.
void set_level(Level level);
Level level();
// The sink is not owned; it must outlive its installation. nullptr removes it.
void set_sink(Sink* sink);

namespace detail {
extern std::atomic<int> g_level;
void emit(Level level, std::string_view target, std::string message);
}  // namespace detail

inline bool enabled(Level l) {
  return static_cast<int>(l) <= detail::g_level.load(std::memory_order_relaxed);
}

template <class... Args>
void record(Level l, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(l)) return;
  detail::emit(l, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Info, target, f, std::forward<Args>(args)...);
}

}  // namespace kelvaran::log
