// The second looks a reader beside a live writer takes at what failed: the
// read is taken again after a pause long enough for the writer to finish any
// one change, and what still fails after the last look is damage, reported
// soon enough for a caller to act on it.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace kelvaran {

class SecondLooks {
 public:
  // Every look, the first included.
  static constexpr int kLooks = 12;
  // For what only a writer stopped for good leaves as it is: about a second
  // more of 5 ms pauses after the usual looks.
  static constexpr int kPatientLooks = kLooks + 200;

  SecondLooks() = default;
  explicit SecondLooks(int looks) : looks_(looks) {}

  // Whether another look is left; when one is, pauses before it. The pauses
  // double from 20 µs to at most 5 ms, about 25 ms over all the looks.
  bool pause_before_next() {
    if (taken_ >= looks_) return false;
    ++taken_;
    std::this_thread::sleep_for(pause_);
    pause_ = std::min<std::chrono::microseconds>(pause_ * 2, std::chrono::milliseconds(5));
    return true;
  }

 private:
  int looks_ = kLooks;
  int taken_ = 1;
  std::chrono::microseconds pause_{20};
};

}  // namespace kelvaran
