/*
 * Holds one file's once-per-flush-cycle announcement rule, announcing to the installed notifier
 * only while unflushed and unannounced.
 */
#include "dirty_tracker.h"

namespace kelvaran {

void DirtyTracker::set_notifier(DirtyNotifier notifier) {
  notifier_ = std::move(notifier);
  announce_if_needed();
}

void DirtyTracker::announce_if_needed() {
  if (clean_ || notified_ || !notifier_) return;
  notifier_->notify(self_);
  notified_ = true;
}

}  // namespace kelvaran
