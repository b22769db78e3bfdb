// Block codec throughput on a typical shared block: 256 KiB of small
// length-prefixed records, the unit a data segment seals at once.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "support/sample_blocks.h"

namespace kelvaran {
namespace {

using testing::typical_block;

constexpr std::uint8_t kDefaultLevel = 6;

// "MB" is shown as a rate: decimal megabytes of raw block per second.
void report(benchmark::State& state, std::size_t raw_bytes, std::size_t stored_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_bytes));
  state.counters["MB"] = benchmark::Counter(static_cast<double>(raw_bytes) / 1e6,
                                            benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ratio"] = static_cast<double>(raw_bytes) / static_cast<double>(stored_bytes);
}

// Arguments: compress type, level.
void BM_CompressBlock(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const auto level = static_cast<std::uint8_t>(state.range(1));
  const Bytes raw = typical_block();
  std::size_t stored = 0;
  for (auto _ : state) {
    auto r = compress_block(raw, level, type);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    stored = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  report(state, raw.size(), stored);
}

void BM_DecompressBlock(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const auto level = static_cast<std::uint8_t>(state.range(1));
  const Bytes raw = typical_block();
  auto stored = compress_block(raw, level, type);
  if (!stored) {
    state.SkipWithError(stored.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = decompress_block(*stored, type, raw.size());
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->data());
  }
  report(state, raw.size(), stored->size());
}

constexpr int kZstd = static_cast<int>(CompressType::Zstd);
constexpr int kDeflate = static_cast<int>(CompressType::Deflate);

BENCHMARK(BM_CompressBlock)
    ->ArgNames({"type", "level"})
    ->Args({kZstd, 1})
    ->Args({kZstd, kDefaultLevel})
    ->Args({kDeflate, 1})
    ->Args({kDeflate, kDefaultLevel});
BENCHMARK(BM_DecompressBlock)
    ->ArgNames({"type", "level"})
    ->Args({kZstd, kDefaultLevel})
    ->Args({kDeflate, kDefaultLevel});

}  // namespace
}  // namespace kelvaran
