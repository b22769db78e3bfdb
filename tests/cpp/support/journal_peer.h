// Reaches the journal's locks and a journal-queue group's state, which the
// journal and store tests poison or inspect.
#pragma once

#include <stdexcept>

#include "journal/journal.h"
#include "journal/queue.h"

namespace kelvaran {

class JournalTestPeer {
 public:
  static Mutex<JournalLog>& log(Journal& j) { return *j.log_; }
  static Mutex<ConsumerState>& state(JournalQueueConsumer& c) { return *c.state_; }
  template <class T>
  static void poison(Mutex<T>& m) {
    try {
      auto guard = m.lock_ignoring_poison();
      throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
  }
};

}  // namespace kelvaran
