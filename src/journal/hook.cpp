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

bool JournalWakeScope::defer(const std::shared_ptr<QueueNotify>& notify) {
  JournalWakeScope* scope = t_innermost;
  if (scope == nullptr) return false;
  scope->held_.hold(notify, HeldWakeUps::Due::Signal);
  return true;
}

}  // namespace kelvaran
