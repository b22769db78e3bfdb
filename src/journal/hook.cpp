#include "journal/hook.h"

#include <utility>

#include "queue/notify.h"

namespace kelvaran {

namespace {

thread_local JournalWakeScope* t_innermost = nullptr;

}  // namespace

JournalWakeScope::JournalWakeScope() : outer_(t_innermost) { t_innermost = this; }

JournalWakeScope::~JournalWakeScope() {
  // Closed before the last signal: an append made by a callback from here
  // on goes to the outer scope, or signals at once.
  t_innermost = outer_;
  // Wake-ups are still held here only when the write is leaving by an
  // exception, most likely out of memory. Gathering the callbacks may run
  // out again, and an exception out of a destructor ends the process: the
  // write's own exception already reports the failure, so the wake-ups that
  // could not be given are dropped (a poller still tries at its deadline).
  try {
    signal();
  } catch (...) {
  }
}

void JournalWakeScope::signal() {
  // The usual case: the dataset has no journal, or its change made no
  // journal consumer due.
  if (count_ == 0 && others_.empty()) return;
  // Taken out first: a callback that appends to the journal adds to this
  // scope again, and is signalled by the next call (or the end).
  std::shared_ptr<QueueNotify> notify = std::move(notify_);
  const std::size_t count = std::exchange(count_, 0);
  std::vector<std::shared_ptr<QueueNotify>> others = std::move(others_);
  others_.clear();
  for (std::size_t i = 0; i < count; ++i) notify_data(*notify);
  for (const auto& n : others) notify_data(*n);
}

bool JournalWakeScope::defer(const std::shared_ptr<QueueNotify>& notify) {
  JournalWakeScope* scope = t_innermost;
  if (scope == nullptr) return false;
  if (scope->count_ == 0 || scope->notify_ == notify) {
    scope->notify_ = notify;
    ++scope->count_;
  } else {
    scope->others_.push_back(notify);
  }
  return true;
}

}  // namespace kelvaran
