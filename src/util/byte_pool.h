// Byte buffers that a producer fills wholly before anyone reads them (a
// codec's output), so they are never value-initialised, and whose memory is
// recycled through one process-wide free list when they are released.
//
// Writing memory the process already touched costs a small fraction of
// touching fresh pages (on a virtual machine every first touch of a page
// traps), so a decoded block that replaces an evicted one, or the blocks a
// closed store let go, should land in the same memory again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/bytes.h"

namespace kelvaran {

// Buffers from this size up are kept on the free list when released; smaller
// ones go straight back to the allocator, which recycles them well itself.
inline constexpr std::size_t kPooledMinBytes = 64u << 10;
// Capacities are rounded up to this step, so that buffers of nearly equal
// sizes (the raw payloads of full blocks differ by a few bytes) share one
// class of sizes and can stand in for each other.
inline constexpr std::size_t kPooledSizeStep = 16u << 10;
// The free list holds at most this many bytes; a release beyond it frees.
inline constexpr std::size_t kPoolMaxFreeBytes = 64u << 20;
// A free buffer serves a request when its capacity is at most this much
// larger than the rounded request.
inline constexpr std::size_t kPooledMaxSlack = 64u << 10;
static_assert(kPooledMinBytes % kPooledSizeStep == 0);
static_assert(kPoolMaxFreeBytes >= 16 * kPooledMinBytes);

// An owned buffer of `capacity()` bytes whose first `size()` bytes are the
// contents. A fresh buffer's bytes are indeterminate until written. Moves
// only; the memory goes back to the free list (or the allocator) when the
// buffer is destroyed. Thread-compatible: one thread changes it at a time,
// any number may read a buffer nobody changes.
class PooledBytes {
 public:
  PooledBytes() = default;
  // A buffer of at least `capacity` bytes with size() == 0; reused memory
  // when the free list has a buffer of that class. Throws std::bad_alloc.
  static PooledBytes with_capacity(std::size_t capacity);
  // A copy of `bytes`, for contents that arrive some other way.
  static PooledBytes copy_of(ByteSpan bytes);

  PooledBytes(PooledBytes&& other) noexcept;
  PooledBytes& operator=(PooledBytes&& other) noexcept;
  PooledBytes(const PooledBytes&) = delete;
  PooledBytes& operator=(const PooledBytes&) = delete;
  ~PooledBytes();

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Sets how many leading bytes are contents; at most capacity() (more is
  // an internal fault).
  void set_size(std::size_t size);
  // Whether the memory came off the free list (touched before).
  bool recycled() const { return recycled_; }

  ByteSpan span() const { return {data_.get(), size_}; }
  const std::uint8_t* begin() const { return data_.get(); }
  const std::uint8_t* end() const { return data_.get() + size_; }
  operator ByteSpan() const { return span(); }  // NOLINT: a buffer reads as its bytes

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool recycled_ = false;
};

// What the process-wide free list holds now: buffers and their bytes. For
// tests and benchmarks.
struct BytePoolStats {
  std::size_t free_buffers = 0;
  std::size_t free_bytes = 0;
};
BytePoolStats byte_pool_stats();
// Frees every buffer on the free list (tests and benchmarks that want fresh
// memory again).
void byte_pool_trim();

}  // namespace kelvaran
