// Overflow-aware integer arithmetic. Values read from disk are input: every
// offset computed from them goes through these helpers.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace kelvaran {

template <class T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  // The builtin computes the exact result and reports whether it fits in T, so unsigned wrap and
  // signed overflow both yield nullopt instead of a wrapped value.
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <class T>
constexpr T saturating_add(T a, T b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    // Signed addition can only overflow in the direction of b's sign, so b < 0 clamps to min: int8
    // 100 + 100 gives 127, and -100 + -100 gives -128.
    return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}
template <class T>
constexpr T saturating_sub(T a, T b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  } else {
    // Unsigned subtraction can only go below zero, so it clamps to 0: 3 - 5 gives 0.
    return T{0};
  }
}
template <class T>
constexpr T saturating_mul(T a, T b) {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    // The sign of the true product follows from the operands' signs: int8 -100 * 2 clamps to -128.
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

// True when [offset, offset + len) lies inside a buffer of `size` bytes.
constexpr bool range_fits(std::uint64_t offset, std::uint64_t len, std::uint64_t size) {
  // Testing offset first keeps size - offset from wrapping, and the sum is never formed. With size
  // 10, offset 10 and len 0 fit; offset 2^64-1 and len 2 are rejected.
  return offset <= size && len <= size - offset;
}

using int128 = __int128;

}  // namespace kelvaran
