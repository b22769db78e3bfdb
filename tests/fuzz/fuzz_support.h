// Shared pieces of the fuzz targets: a private scratch folder for the
// targets that must hand the engine a file, and the one place each target
// kind calls the engine's open and create functions.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dataset/state_file.h"
#include "index/index.h"
#include "segment/data.h"
#include "util/bytes.h"
#include "util/log.h"

namespace kelvaran::fuzz {

// Limits the targets pass where the engine takes them from the dataset.
inline constexpr std::uint64_t kMaxSegmentFileSize = 1u << 20;
inline constexpr std::uint64_t kIndexSegmentSize = 1u << 12;

// One folder per process under $TMPDIR (else /tmp), removed at exit: the
// fuzzers never write into the source tree.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvaran-fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    std::filesystem::path made(templ);
    static std::filesystem::path for_cleanup = made;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(for_cleanup, ec);
    });
    return made;
  }();
  return dir;
}

// Puts `data` at `path`, replacing what was there.
inline void put_file(const std::filesystem::path& path, const std::uint8_t* data,
                     std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

// Whether the file at `path` holds exactly `expected`.
inline bool file_equals(const std::filesystem::path& path, ByteSpan expected) {
  std::ifstream in(path, std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return got.size() == expected.size() &&
         std::equal(got.begin(), got.end(), expected.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Damaged inputs make the engine warn on almost every run.
inline void silence_log() { log::set_level(log::Level::Off); }

// ---- The engine calls, one helper per file kind ----

inline Result<DataSegment> open_data_segment(const Path& path, bool read_only = false) {
  return DataSegment::open(path, 0, DataSegmentOptions{.segment_size = kMaxSegmentFileSize},
                           read_only);
}
inline Result<DataSegment> create_data_segment(const Path& path, std::uint64_t size,
                                               std::uint8_t level, std::uint8_t type) {
  return DataSegment::create(path, 0,
                             DataSegmentOptions{.segment_size = kMaxSegmentFileSize,
                                                .initial_size = size,
                                                .compress_level = level,
                                                .compress_type = static_cast<CompressType>(type)});
}

inline Result<IndexSegment> open_index_segment(const Path& path, std::int64_t start) {
  return IndexSegment::open(path, start, IndexSegmentOptions{.segment_size = kIndexSegmentSize});
}
inline IndexOptions index_options(bool continuous) {
  return IndexOptions{
      .segments = {.segment_size = kIndexSegmentSize, .initial_size = kIndexSegmentSize},
      .continuous = continuous};
}
inline Result<Index> open_index(const Path& dir, bool continuous) {
  return Index::open(dir, index_options(continuous));
}
inline Result<Index> create_index(const Path& dir, bool continuous) {
  return Index::create(dir, index_options(continuous));
}

inline Result<DatasetStateFile> open_state(const Path& dataset_dir, bool writable) {
  return writable ? DatasetStateFile::open(dataset_dir)
                  : DatasetStateFile::open_read_only(dataset_dir);
}

}  // namespace kelvaran::fuzz
