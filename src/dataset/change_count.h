// How many times a dataset changed what its reads return. The dataset moves
// it on with its mutex held; a cursor's owner reads it without the mutex, to
// learn that items the cursor served ahead are still what steps taken now
// would serve (dataset/cursor.h). Only the mutex holder writes it, so a move
// on is a plain store, and a reader that finds the count it saw at a serve
// knows that no change began since, up to its own load.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvaran {

class ChangeCount {
 public:
  ChangeCount() = default;
  // Moved only with its dataset, before any handle shares it.
  ChangeCount(ChangeCount&& other) noexcept
      : count_(other.count_.load(std::memory_order_relaxed)) {}
  ChangeCount& operator=(ChangeCount&&) = delete;
  ChangeCount(const ChangeCount&) = delete;
  ChangeCount& operator=(const ChangeCount&) = delete;

  // With the dataset's mutex held, before the change touches anything.
  void bump() {
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  std::uint64_t load() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace kelvaran
