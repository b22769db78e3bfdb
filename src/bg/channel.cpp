#include "bg/channel.h"

namespace kelvaran {

void StopChannel::send() {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  cv_.notify_all();
}

bool StopChannel::receive_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // wait_for adds the timeout to the clock's now, which overflows for the
  // saturated "never" delays; past a day, wait in day-long slices instead.
  constexpr auto kSlice = std::chrono::hours(24);
  while (pending_ == 0) {
    const auto step = timeout > kSlice ? std::chrono::nanoseconds(kSlice) : timeout;
    if (cv_.wait_for(lock, step, [this] { return pending_ != 0; })) break;
    if (timeout <= kSlice) return false;
    timeout -= step;
  }
  --pending_;
  return true;
}

bool StopChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

}  // namespace kelvaran
