// Growing a mapped file the way segments grow: doubling from 1 MiB to 64 MiB
// (or in one step), with what was written before read back after, so the cost
// of losing and faulting in the mapped pages again is part of the figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "util/mmap.h"

namespace kelvaran {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kStartBytes = kMiB;
constexpr std::uint64_t kEndBytes = 64 * kMiB;
constexpr std::uint64_t kPage = 4096;

// A folder removed at the end of the benchmark that made it.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kelvaran-bench-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Argument: 1 to double step by step, as a segment that fills up grows (every
// step starts with the whole file written), 0 to grow in one step. What is
// timed: the growth, then reading one byte of every page written before it.
void BM_GrowMapping1MiBTo64MiB(benchmark::State& state) {
  const bool doubling = state.range(0) != 0;
  ScratchDir dir;
  const std::filesystem::path file = dir.path() / "grown";
  std::uint64_t sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(file);
    auto mapped = MappedFile::create(file, kStartBytes);
    if (!mapped) return state.SkipWithError(mapped.error().to_string().c_str());
    std::memset(mapped->view().mutable_data(), 0x5a, kStartBytes);
    state.ResumeTiming();

    std::uint64_t written = kStartBytes;
    for (std::uint64_t len = doubling ? 2 * kStartBytes : kEndBytes; len <= kEndBytes; len *= 2) {
      if (!mapped->grow(len)) return state.SkipWithError("grow failed");
      const std::uint8_t* p = mapped->view().data();
      for (std::uint64_t at = 0; at < written; at += kPage) sum += p[at];
      benchmark::DoNotOptimize(sum);
      state.PauseTiming();
      std::memset(mapped->view().mutable_data() + written, 0x5a, len - written);
      written = len;
      state.ResumeTiming();
    }

    state.PauseTiming();
    *mapped = MappedFile();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GrowMapping1MiBTo64MiB)
    ->ArgName("doubling")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvaran
