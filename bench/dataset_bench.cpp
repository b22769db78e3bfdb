// Dataset throughput over 1 M records of 100 bytes (half random, half
// repetitive), with the block cache on and off: writes, point reads in
// random order, forward and backward scans through a cursor (from an empty
// cache and, with the cache on, over blocks it already holds) and query_all.
//
// Each result carries records_per_s and, measured in the same run on the
// same bytes, floor_records_per_s: what the block codec alone costs for
// these records (compressing every 256 KiB block for writes, decompressing
// each block once for scans and cached reads, once per read when nothing
// keeps decoded blocks), plus, for writes, the first writes to fresh mapped
// pages of the same size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache.h"
#include "codec.h"
#include "dataset/cursor.h"
#include "dataset/handle.h"
#include "segment/record.h"
#include "store/config.h"
#include "support/temp_dir.h"
#include "util/mmap.h"

namespace kelvaran {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kRecords = 1'000'000;
constexpr std::size_t kRecordLen = 100;
constexpr std::uint8_t kLevel = defaults::kCompressLevel;
constexpr std::uint8_t kType = defaults::kCompressType;
// Cache-off point reads decode a block per read: a sample keeps them short.
constexpr std::int64_t kUncachedPointReads = 20'000;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A fresh folder per dataset, removed with it.
class ScratchDir {
 public:
  std::filesystem::path next() { return dir_ / std::to_string(count_++); }

 private:
  testing::TempDir dir_;
  int count_ = 0;
};

// The records, their raw blocks as the segments build them, and the floors.
struct Workload {
  std::vector<Bytes> records;
  std::vector<std::int64_t> read_order;
  std::vector<Bytes> raw_blocks;
  std::vector<Bytes> compressed_blocks;
  double compress_seconds = 0;
  double decompress_seconds = 0;
  double fresh_pages_seconds = 0;

  static Workload& get() {
    static Workload w = build();
    return w;
  }

 private:
  static Workload build() {
    Workload w;
    std::mt19937_64 rng(42);
    w.records.reserve(kRecords);
    for (std::int64_t i = 0; i < kRecords; ++i) {
      Bytes r(kRecordLen);
      for (std::size_t j = 0; j < kRecordLen / 2; ++j) r[j] = static_cast<std::uint8_t>(rng());
      for (std::size_t j = kRecordLen / 2; j < kRecordLen; ++j) {
        r[j] = static_cast<std::uint8_t>(j % 7 + (i & 3));
      }
      w.records.push_back(std::move(r));
    }
    w.read_order.resize(kRecords);
    for (std::int64_t i = 0; i < kRecords; ++i) w.read_order[i] = i;
    std::shuffle(w.read_order.begin(), w.read_order.end(), rng);

    // Raw payloads cut at the open block's capacity, as the segment does.
    Bytes block;
    std::uint64_t raw_total = 0;
    for (std::int64_t i = 0; i < kRecords; ++i) {
      const std::uint64_t size = record_size_unchecked(kRecordLen);
      if (block.size() + size > kPendingBlockCapacity) {
        raw_total += block.size();
        w.raw_blocks.push_back(std::move(block));
        block.clear();
      }
      const std::size_t at = block.size();
      block.resize(at + size);
      encode_record(MutByteSpan(block.data() + at, size), i, w.records[i]);
    }
    raw_total += block.size();
    w.raw_blocks.push_back(std::move(block));

    auto t = Clock::now();
    for (const Bytes& raw : w.raw_blocks) {
      w.compressed_blocks.push_back(compress_block(raw, kLevel, kType).value());
    }
    w.compress_seconds = seconds_since(t);
    t = Clock::now();
    for (std::size_t i = 0; i < w.raw_blocks.size(); ++i) {
      auto out = decompress_block(w.compressed_blocks[i], kType, w.raw_blocks[i].size());
      benchmark::DoNotOptimize(out);
    }
    w.decompress_seconds = seconds_since(t);

    ScratchDir dir;
    const std::uint64_t page_bytes = raw_total + 4096;
    t = Clock::now();
    auto file = MappedFile::create(dir.next(), page_bytes).value();
    MutByteSpan view = file.view().mutable_bytes();
    std::uint64_t at = 0;
    for (const Bytes& raw : w.raw_blocks) {
      std::memcpy(view.data() + at, raw.data(), raw.size());
      at += raw.size();
    }
    benchmark::ClobberMemory();
    w.fresh_pages_seconds = seconds_since(t);
    return w;
  }
};

struct BenchDataset {
  ScratchDir dir;
  std::shared_ptr<BlockCache> cache;
  std::optional<DatasetHandle> handle;
};

std::unique_ptr<BenchDataset> make_dataset(bool cache_on) {
  auto d = std::make_unique<BenchDataset>();
  d->cache = std::make_shared<BlockCache>(cache_on ? defaults::kCacheMaxMemory : 0);
  DatasetOptions o;
  d->handle.emplace(DatasetHandle::create(DataSetKey("bench", "raw"), d->dir.next(), o).value());
  (void)d->handle->set_identifier(1);
  DatasetContext ctx;
  ctx.block_cache = d->cache;
  ctx.dirty_queue = std::make_shared<DirtyQueue>();
  (void)d->handle->attach_context(ctx);
  return d;
}

// One filled dataset per cache mode, shared by the read benchmarks.
BenchDataset& filled(bool cache_on) {
  static std::unique_ptr<BenchDataset> sets[2];
  auto& slot = sets[cache_on ? 1 : 0];
  if (!slot) {
    slot = make_dataset(cache_on);
    const Workload& w = Workload::get();
    for (std::int64_t i = 0; i < kRecords; ++i) (void)slot->handle->write(i, w.records[i]);
  }
  return *slot;
}

// A record sink that copies every record into one buffer, reused across
// reads, as a caller that hands the bytes on at once would use it (one byte
// more keeps the pointer valid for empty records).
struct ReusedBuffer {
  std::vector<std::uint8_t> bytes;
  std::uint8_t* operator()(std::int64_t, std::size_t length) {
    bytes.resize(length + 1);
    return bytes.data();
  }
};

void report(benchmark::State& state, std::int64_t records, double seconds, double floor_seconds) {
  state.SetIterationTime(seconds);
  state.counters["records_per_s"] = static_cast<double>(records) / seconds;
  state.counters["floor_records_per_s"] = static_cast<double>(records) / floor_seconds;
  state.SetItemsProcessed(records);
}

void BM_DatasetWrite(benchmark::State& state) {
  const bool cache_on = state.range(0) != 0;
  const Workload& w = Workload::get();
  for (auto _ : state) {
    auto d = make_dataset(cache_on);
    const auto t = Clock::now();
    for (std::int64_t i = 0; i < kRecords; ++i) {
      if (!d->handle->write(i, w.records[i])) state.SkipWithError("write failed");
    }
    report(state, kRecords, seconds_since(t), w.compress_seconds + w.fresh_pages_seconds);
  }
}

void BM_DatasetPointRead(benchmark::State& state) {
  const bool cache_on = state.range(0) != 0;
  const Workload& w = Workload::get();
  BenchDataset& d = filled(cache_on);
  const std::int64_t reads = cache_on ? kRecords : kUncachedPointReads;
  const double per_block_decode =
      w.decompress_seconds / static_cast<double>(w.compressed_blocks.size());
  for (auto _ : state) {
    d.cache->evict_idle(std::chrono::nanoseconds(0));
    const auto t = Clock::now();
    for (std::int64_t i = 0; i < reads; ++i) {
      auto r = d.handle->read(w.read_order[i]);
      if (!r || !*r) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(r);
    }
    const double floor =
        cache_on ? w.decompress_seconds : per_block_decode * static_cast<double>(reads);
    report(state, reads, seconds_since(t), floor);
  }
}

// The copy-once point read into a caller buffer reused across reads, as a
// caller that hands the bytes on at once would use it.
void BM_DatasetPointReadInto(benchmark::State& state) {
  const Workload& w = Workload::get();
  BenchDataset& d = filled(true);
  ReusedBuffer sink;
  for (auto _ : state) {
    d.cache->evict_idle(std::chrono::nanoseconds(0));
    const auto t = Clock::now();
    for (std::int64_t i = 0; i < kRecords; ++i) {
      auto r = d.handle->read_into(w.read_order[i], sink);
      if (!r || !*r) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(sink.bytes.data());
    }
    report(state, kRecords, seconds_since(t), w.decompress_seconds);
  }
}

// Point reads with every block already in the cache (an untimed scan puts
// them there), so the figure leaves first decodes out: the Record path
// (into:0) and read_into with a reused buffer (into:1).
void BM_DatasetPointReadWarm(benchmark::State& state) {
  const bool into = state.range(0) != 0;
  const Workload& w = Workload::get();
  BenchDataset& d = filled(true);
  ReusedBuffer sink;
  for (auto _ : state) {
    d.cache->evict_idle(std::chrono::nanoseconds(0));
    std::vector<Record> all = d.handle->query_all(0, kRecords).value();
    benchmark::DoNotOptimize(all);
    all.clear();
    const auto t = Clock::now();
    for (std::int64_t i = 0; i < kRecords; ++i) {
      if (into) {
        auto r = d.handle->read_into(w.read_order[i], sink);
        if (!r || !*r) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(sink.bytes.data());
      } else {
        auto r = d.handle->read(w.read_order[i]);
        if (!r || !*r) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
      }
    }
    report(state, kRecords, seconds_since(t), w.decompress_seconds);
  }
}

std::int64_t scan_once(BenchDataset& d, bool backward, benchmark::State& state) {
  QueryCursor cursor = d.handle->query(0, kRecords).value();
  if (backward) cursor.reverse();
  std::int64_t seen = 0;
  while (true) {
    auto r = cursor.next_record();
    if (!r) state.SkipWithError("scan failed");
    if (!r || !*r) break;
    ++seen;
  }
  return seen;
}

// A warm scan through next_record_into and a reused buffer, forward
// (backward:0) or backward (backward:1).
void BM_DatasetScanIntoWarm(benchmark::State& state) {
  const bool backward = state.range(0) != 0;
  const Workload& w = Workload::get();
  BenchDataset& d = filled(true);
  ReusedBuffer sink;
  for (auto _ : state) {
    d.cache->evict_idle(std::chrono::nanoseconds(0));
    scan_once(d, backward, state);
    const auto t = Clock::now();
    QueryCursor cursor = d.handle->query(0, kRecords).value();
    if (backward) cursor.reverse();
    std::int64_t seen = 0;
    while (true) {
      auto r = cursor.next_record_into(sink);
      if (!r) state.SkipWithError("scan failed");
      if (!r || !*r) break;
      ++seen;
    }
    if (seen != kRecords) state.SkipWithError("scan missed records");
    report(state, seen, seconds_since(t), w.decompress_seconds);
  }
}

// Cold: the cache starts empty, so every block is decoded once. Warm: an
// untimed pass leaves every block in the cache first (cache on only).
void scan(benchmark::State& state, bool backward, bool warm) {
  const bool cache_on = state.range(0) != 0;
  const Workload& w = Workload::get();
  BenchDataset& d = filled(cache_on);
  for (auto _ : state) {
    d.cache->evict_idle(std::chrono::nanoseconds(0));
    if (warm) scan_once(d, backward, state);
    const auto t = Clock::now();
    const std::int64_t seen = scan_once(d, backward, state);
    if (seen != kRecords) state.SkipWithError("scan missed records");
    report(state, seen, seconds_since(t), w.decompress_seconds);
  }
}

void BM_DatasetForwardScan(benchmark::State& state) { scan(state, false, false); }
void BM_DatasetBackwardScan(benchmark::State& state) { scan(state, true, false); }
void BM_DatasetForwardScanWarm(benchmark::State& state) { scan(state, false, true); }
void BM_DatasetBackwardScanWarm(benchmark::State& state) { scan(state, true, true); }

void BM_DatasetQueryAll(benchmark::State& state) {
  const bool cache_on = state.range(0) != 0;
  const Workload& w = Workload::get();
  BenchDataset& d = filled(cache_on);
  for (auto _ : state) {
    d.cache->evict_idle(std::chrono::nanoseconds(0));
    const auto t = Clock::now();
    auto all = d.handle->query_all(0, kRecords);
    if (!all || all->size() != static_cast<std::size_t>(kRecords)) {
      state.SkipWithError("query_all failed");
    }
    report(state, kRecords, seconds_since(t), w.decompress_seconds);
  }
}

#define KV_DATASET_BENCH(fn)                                                             \
  BENCHMARK(fn)->ArgName("cache")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit( \
      benchmark::kMillisecond)

KV_DATASET_BENCH(BM_DatasetWrite);
KV_DATASET_BENCH(BM_DatasetPointRead);
KV_DATASET_BENCH(BM_DatasetForwardScan);
KV_DATASET_BENCH(BM_DatasetBackwardScan);
KV_DATASET_BENCH(BM_DatasetQueryAll);
BENCHMARK(BM_DatasetScanIntoWarm)
    ->ArgName("backward")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatasetPointReadInto)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatasetPointReadWarm)
    ->ArgName("into")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatasetForwardScanWarm)
    ->ArgName("cache")
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatasetBackwardScanWarm)
    ->ArgName("cache")
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvaran
