// Index throughput with the default segment sizes (16 MiB maximum, 16 KiB
// initial): appends of new latest timestamps, point lookups and range walks
// with resume hints, in both modes. Files live in a fresh temporary folder
// per run; mapped writes reach the page cache, not the disk, since nothing
// here flushes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "util/fault.h"

namespace kelvaran {
namespace {

constexpr std::uint64_t kSegmentSize = 16u << 20;
constexpr std::uint64_t kInitialSize = 16u << 10;
constexpr std::int64_t kPrefilled = 1'000'000;  // about two default segments

class BenchDir {
 public:
  BenchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kelvaran-index-bench-" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Index make_index(const BenchDir& dir, bool continuous) {
  auto index = Index::create(dir.path(), {.segments = {.segment_size = kSegmentSize,
                                                       .initial_size = kInitialSize,
                                                       .compress_level = 0,
                                                       .compress_type = CompressType::Zstd},
                                          .continuous = continuous});
  if (!index) internal_fault(index.error().to_string());
  return std::move(*index);
}

void check(const Status& st) {
  if (!st) internal_fault(st.error().to_string());
}

// `step` apart: 1 is a dense series; larger steps make continuous mode write
// fillers and sparse mode skip timestamps.
Index prefilled(const BenchDir& dir, bool continuous, std::int64_t count, std::int64_t step) {
  Index index = make_index(dir, continuous);
  std::optional<std::int64_t> previous;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t ts = i * step;
    check(index.append_with_fill(previous, ts, {static_cast<std::uint64_t>(i), 0}, nullptr));
    previous = ts;
  }
  return index;
}

void BM_Append(benchmark::State& state) {
  const bool continuous = state.range(0) != 0;
  const std::int64_t step = state.range(1);
  BenchDir dir;
  Index index = make_index(dir, continuous);
  std::optional<std::int64_t> previous;
  std::int64_t ts = 0;
  for (auto _ : state) {
    check(index.append_with_fill(previous, ts, {static_cast<std::uint64_t>(ts), 0}, nullptr));
    previous = ts;
    ts += step;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append)
    ->ArgNames({"continuous", "step"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Iterations(2'000'000);  // bounded: every append takes 32 bytes of disk

// The sparse latest check must not depend on how many segments exist.
void BM_AppendSparseManySegments(benchmark::State& state) {
  BenchDir dir;
  constexpr std::uint64_t kSmallSegment = 64u << 10;  // 2044 entries each
  auto created = Index::create(dir.path(), {.segments = {.segment_size = kSmallSegment,
                                                         .initial_size = kSmallSegment,
                                                         .compress_level = 0,
                                                         .compress_type = CompressType::Zstd},
                                            .continuous = false});
  if (!created) internal_fault(created.error().to_string());
  Index index = std::move(*created);
  std::int64_t ts = 0;
  for (; ts < state.range(0) * 2044; ++ts) check(index.append(ts, {1, 0}, nullptr));
  check(index.close_all());
  for (auto _ : state) {
    check(index.append(ts, {1, 0}, nullptr));
    ++ts;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendSparseManySegments)->Arg(16)->Arg(1024)->Iterations(200'000);

void BM_Lookup(benchmark::State& state) {
  const bool continuous = state.range(0) != 0;
  BenchDir dir;
  Index index = prefilled(dir, continuous, kPrefilled, 1);
  std::mt19937_64 rng(42);
  std::vector<std::int64_t> probes(4096);
  for (auto& p : probes) p = static_cast<std::int64_t>(rng() % kPrefilled);
  std::size_t i = 0;
  for (auto _ : state) {
    auto entry = index.lookup(probes[i++ & 4095]);
    if (!entry || !*entry) internal_fault("lookup missed");
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->ArgName("continuous")->Arg(0)->Arg(1);

// Point lookups over 1 M sparse entries in one random order, every timestamp
// once per pass, so few search paths stay in the processor caches. Argument:
// the step between timestamps.
void BM_LookupRandomOrder1M(benchmark::State& state) {
  const std::int64_t step = state.range(0);
  BenchDir dir;
  Index index = prefilled(dir, false, kPrefilled, step);
  std::vector<std::int64_t> probes(kPrefilled);
  for (std::int64_t i = 0; i < kPrefilled; ++i) probes[i] = i * step;
  std::shuffle(probes.begin(), probes.end(), std::mt19937_64(7));
  std::size_t i = 0;
  for (auto _ : state) {
    auto entry = index.lookup(probes[i]);
    if (!entry || !*entry) internal_fault("lookup missed");
    benchmark::DoNotOptimize(entry);
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupRandomOrder1M)->ArgName("step")->Arg(1)->Arg(7);

// One walk step per iteration as a query cursor drives it: the range is
// narrowed past each entry and the last position is the resume hint.
void BM_Walk(benchmark::State& state) {
  const bool continuous = state.range(0) != 0;
  const bool forward = state.range(1) != 0;
  BenchDir dir;
  Index index = prefilled(dir, continuous, kPrefilled, 1);
  std::int64_t from = 0;
  std::int64_t to = kPrefilled - 1;
  std::optional<IndexPosition> resume;
  for (auto _ : state) {
    auto hit =
        forward ? index.first_in_range(from, to, resume) : index.last_in_range(from, to, resume);
    if (!hit) internal_fault(hit.error().to_string());
    if (!*hit) {  // range done: start over
      from = 0;
      to = kPrefilled - 1;
      resume.reset();
      continue;
    }
    resume = (*hit)->at;
    if (forward) {
      from = (*hit)->entry.timestamp + 1;
    } else {
      to = (*hit)->entry.timestamp - 1;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Walk)
    ->ArgNames({"continuous", "forward"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0});

void BM_RangeEntries(benchmark::State& state) {
  BenchDir dir;
  Index index = prefilled(dir, state.range(0) != 0, kPrefilled, 1);
  const std::int64_t width = 10'000;
  std::int64_t from = 0;
  for (auto _ : state) {
    auto entries = index.range_entries(from, from + width - 1);
    if (!entries || entries->size() != static_cast<std::size_t>(width)) {
      internal_fault("range_entries returned the wrong amount");
    }
    from = (from + width) % (kPrefilled - width);
  }
  state.SetItemsProcessed(state.iterations() * width);
}
BENCHMARK(BM_RangeEntries)->ArgName("continuous")->Arg(0)->Arg(1);

// A flush of 1000 open index segments, all flushed before and unchanged.
void BM_FlushCleanSegments(benchmark::State& state) {
  constexpr std::uint64_t kSmallSegment = 4u << 10;  // 124 entries each
  constexpr std::int64_t kSegments = 1000;
  BenchDir dir;
  auto created = Index::create(dir.path(), {.segments = {.segment_size = kSmallSegment,
                                                         .initial_size = kSmallSegment,
                                                         .compress_level = 0,
                                                         .compress_type = CompressType::Zstd},
                                            .continuous = false});
  if (!created) internal_fault(created.error().to_string());
  Index index = std::move(*created);
  for (std::int64_t ts = 0; ts < kSegments * 124; ++ts) check(index.append(ts, {1, 0}, nullptr));
  check(index.flush_all());
  for (auto _ : state) check(index.flush_all());
  state.SetItemsProcessed(state.iterations() * kSegments);
}
BENCHMARK(BM_FlushCleanSegments)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvaran
