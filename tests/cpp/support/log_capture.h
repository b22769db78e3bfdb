// Captures log records for the lifetime of the object, at level Info.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace kelvaran::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture final : public log::Sink {
 public:
  // Saves the level in force so the destructor can restore it, then makes this object the sink and
  // sets Info for the capture's lifetime.
  LogCapture() : previous_level_(log::level()) {
    log::set_sink(this);
    log::set_level(log::Level::Info);
  }
  // Restores the saved level and passes nullptr to set_sink, so this object stops being the sink
  // before it is destroyed.
  ~LogCapture() override {
    log::set_level(previous_level_);
    log::set_sink(nullptr);
  }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    // The mutex lets writes from several threads append while records() or contains() read.
    std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(target), std::string(message)});
  }
  // Returns a copy made under the lock, so callers can iterate it without holding the lock.
  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Only messages are searched, not targets; an empty needle matches any record.
  bool contains(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
      if (r.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  log::Level previous_level_;
};

}  // namespace kelvaran::testing
