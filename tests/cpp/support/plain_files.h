// Files made and read through the system alone, apart from the engine's
// mappings: what a test compares a mapping's work against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "util/file.h"

namespace kelvaran::testing {

// The file's bytes as a fresh read sees them.
inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A new file of `len` bytes that read as zero.
inline void create_zero_file(const Path& path, std::uint64_t len) {
  auto file = File::open(path, OpenMode::CreateNew);
  ASSERT_TRUE(file) << file.error().to_string();
  ASSERT_TRUE(file->set_len(len));
}

}  // namespace kelvaran::testing
