// Block codec throughput on a typical shared block: 256 KiB of small
// length-prefixed records, the unit a data segment seals at once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>

#include "segment/codec.h"

namespace kelvaran {
namespace {

constexpr std::size_t kBlockBytes = 256 * 1024;
constexpr std::uint8_t kDefaultLevel = 6;

Bytes typical_block() {
  Bytes out;
  std::mt19937_64 rng(7);
  std::int64_t ts = 1'700'000'000'000;
  while (out.size() < kBlockBytes) {
    std::string data =
        fmt::format(R"({{"sensor":{},"value":{:.3f},"status":"{}"}})", rng() % 500,
                    static_cast<double>(rng() % 100000) / 7.0, (rng() % 4 == 0) ? "warn" : "ok");
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(data.size()));
    append_le<std::int64_t>(out, ts);
    ts += static_cast<std::int64_t>(rng() % 1000);
    out.insert(out.end(), data.begin(), data.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  return out;
}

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
