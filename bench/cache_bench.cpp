// Block cache throughput at the default budget (256 MiB) with the sizes real
// blocks have: sealed blocks decode to about 256 KiB, small datasets and
// large records give smaller and larger ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cache.h"

namespace kelvaran {
namespace {

constexpr std::uint64_t kDefaultBudget = 256ull << 20;

// Shares one payload among every key: the cache charges the decoded length
// either way, and the benchmark then measures the cache, not the allocator.
struct Fixture {
  explicit Fixture(std::uint64_t block_bytes) : block(make_decoded_block(Bytes(block_bytes))) {}
  DecodedBlock block;
};

BlockKey key_of(std::uint64_t i) { return BlockKey{1 + i % 8, (i / 8) << 26, (i % 256) << 18}; }

std::uint64_t entries_within(std::uint64_t budget, std::uint64_t block_bytes) {
  return BlockCache::eviction_target(budget) / (block_bytes + kCacheEntryOverhead);
}

// A hit on a warm cache that holds as many blocks as fit after eviction.
void BM_GetHit(benchmark::State& state) {
  const auto block_bytes = static_cast<std::uint64_t>(state.range(0));
  static Fixture* fixture = nullptr;
  static BlockCache* cache = nullptr;
  const std::uint64_t n = entries_within(kDefaultBudget, block_bytes);
  if (state.thread_index() == 0) {
    fixture = new Fixture(block_bytes);
    cache = new BlockCache(kDefaultBudget);
    for (std::uint64_t i = 0; i < n; ++i) cache->insert(key_of(i), fixture->block);
  }
  std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()));
  std::vector<BlockKey> probes;
  for (int i = 0; i < 4096; ++i) probes.push_back(key_of(rng() % n));
  std::size_t p = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache->get(probes[p++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete cache;
    delete fixture;
  }
}
BENCHMARK(BM_GetHit)->Arg(4 << 10)->Arg(256 << 10)->Threads(1)->Threads(4)->UseRealTime();

void BM_GetMiss(benchmark::State& state) {
  Fixture fixture(256 << 10);
  BlockCache cache(kDefaultBudget);
  const std::uint64_t n = entries_within(kDefaultBudget, 256 << 10);
  for (std::uint64_t i = 0; i < n; ++i) cache.insert(key_of(i), fixture.block);
  std::uint64_t i = n;
  for (auto _ : state) benchmark::DoNotOptimize(cache.get(key_of(i++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMiss);

// Every insertion is a new key on a full cache: the steady state of a scan
// over more data than the budget holds, eviction passes included.
void BM_InsertChurn(benchmark::State& state) {
  const auto block_bytes = static_cast<std::uint64_t>(state.range(0));
  Fixture fixture(block_bytes);
  BlockCache cache(kDefaultBudget);
  std::uint64_t i = 0;
  const std::uint64_t warm = 2 * entries_within(kDefaultBudget, block_bytes);
  for (; i < warm; ++i) cache.insert(key_of(i), fixture.block);
  for (auto _ : state) benchmark::DoNotOptimize(cache.insert(key_of(i++), fixture.block));
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = static_cast<double>(cache.entry_count());
}
BENCHMARK(BM_InsertChurn)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10);

// Two readers decoding the same block: the second insertion finds it cached.
void BM_InsertExisting(benchmark::State& state) {
  Fixture fixture(256 << 10);
  BlockCache cache(kDefaultBudget);
  const std::uint64_t n = entries_within(kDefaultBudget, 256 << 10);
  for (std::uint64_t i = 0; i < n; ++i) cache.insert(key_of(i), fixture.block);
  std::uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.insert(key_of(i++ % n), fixture.block));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertExisting);

// The read path on a cache too small for the working set: look up, and on a
// miss insert, with skewed (hot and cold) block popularity.
void BM_ReadPathMixed(benchmark::State& state) {
  Fixture fixture(64 << 10);
  BlockCache cache(kDefaultBudget);
  const std::uint64_t n = entries_within(kDefaultBudget, 64 << 10);
  std::mt19937_64 rng(7);
  std::vector<BlockKey> probes;
  for (int i = 0; i < 1 << 16; ++i) {
    // 80 % of reads hit a hot set half the cache's size; the rest spread over 4x the cache.
    std::uint64_t k = rng() % 10 < 8 ? rng() % (n / 2) : rng() % (4 * n);
    probes.push_back(key_of(k));
  }
  std::size_t p = 0;
  for (auto _ : state) {
    const BlockKey& k = probes[p++ & 0xffff];
    DecodedBlock b = cache.get(k);
    if (b == nullptr) b = cache.insert(k, fixture.block);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPathMixed);

}  // namespace
}  // namespace kelvaran
