// The background thread's stop channel: an unbounded channel of empty
// messages with one sender (the store's BgTasks) and one receiver (the
// thread). A message means "shut down"; the thread sleeps on the channel
// until the next task is due, so the message wakes it at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelvaran {

// Shared (std::shared_ptr) by the two ends; the mutex guards the count and
// is never held while another lock is taken.
class StopChannel {
 public:
  StopChannel() = default;
  StopChannel(const StopChannel&) = delete;
  StopChannel& operator=(const StopChannel&) = delete;

  void send();
  // Whether a message arrived within `timeout` (consumes it). Any timeout is
  // accepted: long ones are waited in slices, so no deadline overflows.
  bool receive_for(std::chrono::nanoseconds timeout);
  // Whether a message is waiting (consumes it); never blocks.
  bool try_receive();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t pending_ = 0;  // guarded by mutex_
};

}  // namespace kelvaran
