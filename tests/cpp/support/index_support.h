// Shared helpers of the index tests: whole-file byte access, a recording
// range observer, and a peer that reaches an index's segments. The tests
// built on them live in kelvaran::testing and name them unqualified.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/index.h"
#include "index/range_observer.h"
#include "util/bytes.h"

namespace kelvaran {

// Lets tests put a segment into states that only failures reach, such as a
// view lost to a failed growth.
class IndexTestPeer {
 public:
  static IndexSegment& open_segment(Index& index, std::int64_t start) {
    return std::get<IndexSegment>(index.segments_.at(start));
  }
  // What a failed growth leaves behind: the segment open without a view.
  static void drop_view(Index& index, std::int64_t start) { open_segment(index, start).release(); }
};

namespace testing {

inline Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Rewrites a little-endian value inside a file, in place.
template <class T>
void patch_file(const std::filesystem::path& path, std::size_t offset, T value) {
  Bytes b = read_bytes(path);
  ASSERT_LE(offset + sizeof(T), b.size());
  store_le<T>(b.data() + offset, value);
  write_bytes(path, b);
}

inline std::filesystem::path index_file(const std::filesystem::path& dir, std::int64_t start) {
  return dir / segment_file_name_signed(start);
}

// Records every range it is told and, when asked, refuses the next calls.
class RecordingRangeObserver final : public IndexRangeObserver {
 public:
  using Range = std::optional<std::pair<std::int64_t, std::int64_t>>;

  Status set_timestamp_range(Range range) override {
    calls.push_back(range);
    if (failures_left > 0) {
      --failures_left;
      return fail_invalid("observer refused");
    }
    return {};
  }

  std::vector<Range> calls;
  int failures_left = 0;
};

inline RecordLocation loc(std::uint64_t block, std::uint16_t slot = 0) { return {block, slot}; }

// The timestamps of a list of entries.
inline std::vector<std::int64_t> timestamps(const std::vector<IndexEntry>& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) out.push_back(e.timestamp);
  return out;
}

}  // namespace testing
}  // namespace kelvaran
