// Little-endian loads and stores for the on-disk formats. The callers check
// bounds; these only move bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kelvaran {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutByteSpan = std::span<std::uint8_t>;

// The loads and stores below are plain byte copies, and this assertion is what makes that valid:
// on a little-endian host memory order already is disk order. A big-endian build stops here
// instead of silently writing swapped values.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "on-disk formats are little-endian");

template <class T>
inline T load_le(const std::uint8_t* p) {
  T v;
  // memcpy rather than a pointer cast lets `p` sit at any alignment without undefined behaviour.
  // `p` must have sizeof(T) readable bytes.
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void store_le(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t load_u16(const std::uint8_t* p) { return load_le<std::uint16_t>(p); }
inline std::uint32_t load_u32(const std::uint8_t* p) { return load_le<std::uint32_t>(p); }
inline std::uint64_t load_u64(const std::uint8_t* p) { return load_le<std::uint64_t>(p); }
inline std::int64_t load_i64(const std::uint8_t* p) { return load_le<std::int64_t>(p); }

template <class T>
inline void append_le(Bytes& out, T v) {
  // The value is staged in a local array so the vector grows once by exactly sizeof(T) bytes; a
  // uint32 adds four.
  std::uint8_t buf[sizeof v];
  store_le(buf, v);
  out.insert(out.end(), buf, buf + sizeof v);
}

}  // namespace kelvaran
