#include "util/byte_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/fault.h"
#include "util/mmap.h"

namespace kelvaran {

namespace {

struct FreeBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
};

// The free list. Released buffers are pushed at the back and taken from the
// back, so the most recently touched memory (the likeliest still in the
// caches) is reused first. It is never destroyed: buffers released during
// static destruction still find it.
class FreeList {
 public:
  FreeList() {
    // A fork while another thread holds the lock would leave the child's
    // copy locked for good.
    ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] { instance().mutex_.unlock(); });
  }

  static FreeList& instance() {
    static FreeList* const list = new FreeList();
    return *list;
  }

  // A free buffer of capacity in [capacity, capacity + kPooledMaxSlack].
  FreeBuffer take(std::size_t capacity) {
    const std::lock_guard<std::mutex> held(mutex_);
    for (auto it = buffers_.rbegin(); it != buffers_.rend(); ++it) {
      if (it->capacity >= capacity && it->capacity - capacity <= kPooledMaxSlack) {
        FreeBuffer found = std::move(*it);
        buffers_.erase(std::next(it).base());
        bytes_ -= found.capacity;
        return found;
      }
    }
    return {};
  }

  // Keeps the buffer, letting the oldest ones go (freed outside the lock)
  // while the list would hold more than its cap.
  void give(FreeBuffer buffer) {
    std::vector<FreeBuffer> dropped;
    if (buffer.capacity > kPoolMaxFreeBytes) return;
    try {
      const std::lock_guard<std::mutex> held(mutex_);
      std::size_t first_kept = 0;
      while (first_kept < buffers_.size() && bytes_ + buffer.capacity > kPoolMaxFreeBytes) {
        dropped.push_back(std::move(buffers_[first_kept]));
        bytes_ -= buffers_[first_kept++].capacity;
      }
      buffers_.erase(buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(first_kept));
      buffers_.push_back(std::move(buffer));
      bytes_ += buffers_.back().capacity;
    } catch (const std::bad_alloc&) {
      // The buffer is freed on the way out; the list stays as it was counted.
    }
  }

  BytePoolStats stats() {
    const std::lock_guard<std::mutex> held(mutex_);
    return {buffers_.size(), bytes_};
  }

  void trim() {
    std::vector<FreeBuffer> gone;
    {
      const std::lock_guard<std::mutex> held(mutex_);
      gone.swap(buffers_);
      bytes_ = 0;
    }
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<FreeBuffer> buffers_;
  std::size_t bytes_ = 0;
};

std::size_t rounded_capacity(std::size_t capacity) {
  if (capacity < kPooledMinBytes) return capacity;
  const std::size_t steps = capacity / kPooledSizeStep + (capacity % kPooledSizeStep != 0);
  if (steps > SIZE_MAX / kPooledSizeStep) throw std::bad_alloc();
  return steps * kPooledSizeStep;
}

}  // namespace

PooledBytes PooledBytes::with_capacity(std::size_t capacity) {
  PooledBytes out;
  const std::size_t rounded = rounded_capacity(capacity);
  if (rounded >= kPooledMinBytes) {
    FreeBuffer reused = FreeList::instance().take(rounded);
    if (reused.data) {
      out.data_ = std::move(reused.data);
      out.capacity_ = reused.capacity;
      out.recycled_ = true;
      return out;
    }
  }
  // Default-initialised: the bytes are left as the allocator gives them.
  out.data_.reset(new std::uint8_t[std::max<std::size_t>(rounded, 1)]);
  out.capacity_ = rounded;
  // Fresh memory of this size is mostly new pages: mapping them in one
  // call costs less than a fault on each first store.
  if (rounded >= kPooledMinBytes) prefault_writable({out.data_.get(), rounded});
  return out;
}

PooledBytes PooledBytes::copy_of(ByteSpan bytes) {
  PooledBytes out = with_capacity(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  out.size_ = bytes.size();
  return out;
}

PooledBytes::PooledBytes(PooledBytes&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      recycled_(std::exchange(other.recycled_, false)) {}

PooledBytes& PooledBytes::operator=(PooledBytes&& other) noexcept {
  if (this != &other) {
    PooledBytes old(std::move(*this));
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    recycled_ = std::exchange(other.recycled_, false);
  }
  return *this;
}

PooledBytes::~PooledBytes() {
  if (data_ && capacity_ >= kPooledMinBytes) {
    FreeList::instance().give(FreeBuffer{std::move(data_), capacity_});
  }
}

void PooledBytes::set_size(std::size_t size) {
  if (size > capacity_) {
    internal_fault(fmt::format("pooled buffer size {} exceeds its capacity {}", size, capacity_));
  }
  size_ = size;
}

BytePoolStats byte_pool_stats() { return FreeList::instance().stats(); }

void byte_pool_trim() { FreeList::instance().trim(); }

}  // namespace kelvaran
