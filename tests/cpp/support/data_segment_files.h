// Helpers for the data segment tests: raw access to the bytes of a segment
// file, independent of the engine's own encoders. The tests built on them
// live in kelvaran::testing and name them unqualified.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "segment/data.h"
#include "support/plain_files.h"
#include "util/error.h"

namespace kelvaran {

// Puts a segment into the state a failed growth leaves: the file still open,
// its view released without a flush.
class DataSegmentTestPeer {
 public:
  static void lose_view(DataSegment& seg) { seg.file_.unmap(); }
};

}  // namespace kelvaran

namespace kelvaran::testing {

inline constexpr std::uint64_t kStateAt = 52;  // state words of a header this version writes
inline constexpr std::uint64_t kDataAt = 124;  // first block

inline std::uint64_t le_at(const std::vector<std::uint8_t>& b, std::uint64_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}

inline std::uint64_t state_word(const std::vector<std::uint8_t>& b, int word) {
  return le_at(b, kStateAt + 8 * word, 8);
}

// Overwrites `width` little-endian bytes at `at` of the file on disk.
inline void patch_le(const std::filesystem::path& path, std::uint64_t at, std::uint64_t v,
                     int width) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  for (int i = 0; i < width; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void patch_state_word(const std::filesystem::path& path, int word, std::uint64_t v) {
  patch_le(path, kStateAt + 8 * word, v, 8);
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

inline std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// Noise does not compress: its sealed form is larger than the raw block.
inline std::vector<std::uint8_t> noise(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> v(n);
  for (auto& x : v) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<std::uint8_t>(seed >> 56);
  }
  return v;
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<success>") : r.error().to_string();
}

}  // namespace kelvaran::testing
