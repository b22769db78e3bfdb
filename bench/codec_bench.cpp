// Block codec throughput on a typical shared block: 256 KiB of small
// length-prefixed records, the unit a data segment seals at once.
#include <benchmark/benchmark.h>

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec.h"
#include "support/sample_blocks.h"

namespace kelvaran {
namespace {

using testing::typical_block;

constexpr std::uint8_t kDefaultLevel = 6;
constexpr std::uint8_t kZstdType = static_cast<std::uint8_t>(CompressType::Zstd);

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

// The floor: libzstd alone on the same bytes, one-shot, with a context kept
// across iterations and nothing else (no checksum, no result vector).
void BM_ZstdLibraryCompress(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const Bytes raw = typical_block();
  Bytes out(ZSTD_compressBound(raw.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::size_t stored = 0;
  for (auto _ : state) {
    stored = ZSTD_compressCCtx(cctx, out.data(), out.size(), raw.data(), raw.size(), level);
    if (ZSTD_isError(stored)) {
      state.SkipWithError(ZSTD_getErrorName(stored));
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeCCtx(cctx);
  if (!ZSTD_isError(stored)) report(state, raw.size(), stored);
}

void BM_ZstdLibraryDecompress(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const Bytes raw = typical_block();
  auto stored = compress_block(raw, static_cast<std::uint8_t>(level), kZstdType);
  if (!stored) return state.SkipWithError(stored.error().to_string().c_str());
  Bytes out(raw.size());
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (auto _ : state) {
    const std::size_t n =
        ZSTD_decompressDCtx(dctx, out.data(), out.size(), stored->data(), stored->size());
    if (ZSTD_isError(n)) {
      state.SkipWithError(ZSTD_getErrorName(n));
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeDCtx(dctx);
  report(state, raw.size(), stored->size());
}

// What the zero-fill of a decoded block's buffer costs on its own: a
// value-initialised vector against a default-initialised array of one block.
void BM_DecodeBufferZeroFilled(benchmark::State& state) {
  for (auto _ : state) {
    Bytes buf(testing::kTypicalBlockBytes);
    benchmark::DoNotOptimize(buf.data());
  }
}
void BM_DecodeBufferUninitialised(benchmark::State& state) {
  for (auto _ : state) {
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(testing::kTypicalBlockBytes);
    benchmark::DoNotOptimize(buf.get());
  }
}
BENCHMARK(BM_DecodeBufferZeroFilled);
BENCHMARK(BM_DecodeBufferUninitialised);

// A scan's decodes as the cache sees them: 64 blocks decoded and kept, then
// all let go (an eviction, a closed store), round after round. The plain
// decode's vectors are zero-filled and come from wherever the allocator
// finds memory; the pooled decode's land in the buffers let go before.
// Argument: pooled (0 or 1).
void BM_DecodeKeptBlocks(benchmark::State& state) {
  const bool pooled = state.range(0) != 0;
  const Bytes raw = typical_block();
  auto stored = compress_block(raw, kDefaultLevel, kZstdType);
  if (!stored) return state.SkipWithError(stored.error().to_string().c_str());
  constexpr std::size_t kKept = 64;
  std::vector<Bytes> plain;
  std::vector<PooledBytes> reused;
  for (auto _ : state) {
    plain.clear();
    reused.clear();
    for (std::size_t i = 0; i < kKept; ++i) {
      if (pooled) {
        auto r = decompress_block_pooled(*stored, kZstdType, raw.size());
        if (!r) return state.SkipWithError(r.error().to_string().c_str());
        reused.push_back(std::move(*r));
      } else {
        auto r = decompress_block(*stored, kZstdType, raw.size());
        if (!r) return state.SkipWithError(r.error().to_string().c_str());
        plain.push_back(std::move(*r));
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKept));
}
BENCHMARK(BM_DecodeKeptBlocks)->ArgName("pooled")->Arg(0)->Arg(1)->UseRealTime();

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
BENCHMARK(BM_ZstdLibraryCompress)->ArgName("level")->Arg(1)->Arg(kDefaultLevel);
BENCHMARK(BM_ZstdLibraryDecompress)->ArgName("level")->Arg(kDefaultLevel);

}  // namespace
}  // namespace kelvaran
