// Data segment throughput: appends of small records (including the seals
// they trigger every 256 KiB), corrections of the last record in place, reads from the open raw
// block, and reads from a sealed block through the cache (hit) or without it (decode every time).
// A memcpy of the same record bytes is the baseline. Then the seal and the
// decode of one DEFLATE block, the growth of a segment's mapping, and a flush
// of many segments none of which changed since the last one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache.h"
#include "segment/data.h"
#include "segment/set.h"
#include "util/mmap.h"

namespace kelvaran {
namespace {

constexpr std::uint64_t kSegmentBytes = 64ull << 20;
constexpr std::uint8_t kLevel = 3;
constexpr std::uint8_t kSealLevel = 6;  // the default level of both codecs
constexpr std::uint64_t kCacheId = 1;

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
  std::filesystem::path next() { return path_ / std::to_string(count_++); }

 private:
  std::filesystem::path path_;
  int count_ = 0;
};

std::unique_ptr<DataSegment> new_segment(ScratchDir& dir, std::uint64_t size,
                                         CompressType type = CompressType::Zstd) {
  auto seg = DataSegment::create(dir.next(), 0,
                                 {.segment_size = size,
                                  .initial_size = size,
                                  .compress_level = kLevel,
                                  .compress_type = type});
  if (!seg) return nullptr;
  return std::make_unique<DataSegment>(std::move(*seg));
}

// Record data that compresses like typical telemetry: mostly repetitive.
Bytes payload(std::size_t len) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>((i % 16) + (i / 64));
  return b;
}

void report(benchmark::State& state, std::size_t record_len) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(record_len));
}

void BM_WriteRecord(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  ScratchDir dir;
  const Bytes data = payload(len);
  auto seg = new_segment(dir, kSegmentBytes);
  if (!seg) return state.SkipWithError("segment creation failed");
  std::int64_t ts = 0;
  for (auto _ : state) {
    auto r = seg->write_record(ts++, data, kLevel);
    if (!r) {
      state.PauseTiming();
      seg = new_segment(dir, kSegmentBytes);
      state.ResumeTiming();
      if (!seg || !seg->write_record(ts, data, kLevel)) {
        return state.SkipWithError("write failed");
      }
    }
  }
  report(state, len);
}
BENCHMARK(BM_WriteRecord)->Arg(64)->Arg(1024);

// Rewrites the open block's last record in place at the same size, two
// versions in turn: the correction's own cost, which a reader beside the
// writer must not raise.
void BM_CorrectionWrite(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  ScratchDir dir;
  const Bytes versions[2] = {payload(len), Bytes(len, 7)};
  auto seg = new_segment(dir, 1 << 20);
  if (!seg) return state.SkipWithError("segment creation failed");
  auto at = seg->write_record(0, versions[0], kLevel);
  if (!at) return state.SkipWithError("write failed");
  std::size_t i = 0;
  for (auto _ : state) {
    if (!seg->correction_write(at->block_offset, at->in_block, versions[++i % 2])) {
      return state.SkipWithError("correction failed");
    }
  }
  report(state, len);
}
BENCHMARK(BM_CorrectionWrite)->Arg(64)->Arg(1024);

// Fills one open block (just under 256 KiB) and returns the record positions.
std::vector<RecordLocation> fill_open_block(DataSegment& seg, std::size_t len) {
  const Bytes data = payload(len);
  std::vector<RecordLocation> locs;
  const std::uint64_t size = record_size_unchecked(len);
  for (std::uint64_t used = 0; used + size <= kPendingBlockCapacity; used += size) {
    auto r = seg.write_record(static_cast<std::int64_t>(locs.size()), data, kLevel);
    if (!r) break;
    locs.push_back(*r);
  }
  return locs;
}

// Times `read(segment, location)` on the records of one full block of a
// fresh 1 MiB segment, in turn; the block is sealed first when asked.
template <class Read>
void time_reads(benchmark::State& state, bool sealed, Read read) {
  const auto len = static_cast<std::size_t>(state.range(0));
  ScratchDir dir;
  auto seg = new_segment(dir, 1 << 20);
  if (!seg) return state.SkipWithError("segment creation failed");
  const auto locs = fill_open_block(*seg, len);
  if (sealed && !seg->seal_pending_block(kLevel)) return state.SkipWithError("seal failed");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read(*seg, locs[i++ % locs.size()]));
  }
  report(state, len);
}

void BM_ReadOpenBlock(benchmark::State& state) {
  BlockCache cache(256ull << 20);
  time_reads(state, false, [&](DataSegment& seg, const RecordLocation& loc) {
    return seg.read_record(kCacheId, loc, &cache);
  });
}
BENCHMARK(BM_ReadOpenBlock)->Arg(64)->Arg(1024);

void BM_ReadSealedCacheHit(benchmark::State& state) {
  BlockCache cache(256ull << 20);
  time_reads(state, true, [&](DataSegment& seg, const RecordLocation& loc) {
    return seg.read_record(kCacheId, loc, &cache);
  });
}
BENCHMARK(BM_ReadSealedCacheHit)->Arg(64)->Arg(1024);

// A cursor's path: consecutive records through the hot-block slot.
void BM_ReadSealedHotBlock(benchmark::State& state) {
  BlockCache cache(256ull << 20);
  HotBlock hot;
  time_reads(state, true, [&](DataSegment& seg, const RecordLocation& loc) {
    return seg.read_record_with_hot_block(kCacheId, loc, &cache, hot);
  });
}
BENCHMARK(BM_ReadSealedHotBlock)->Arg(64)->Arg(1024);

// Without a cache every read decodes the whole 256 KiB block.
void BM_ReadSealedCacheMiss(benchmark::State& state) {
  time_reads(state, true, [](DataSegment& seg, const RecordLocation& loc) {
    return seg.read_record(kCacheId, loc, nullptr);
  });
}
BENCHMARK(BM_ReadSealedCacheMiss)->Arg(64)->Arg(1024);

// Baseline: copying the record's bytes out of a 256 KiB buffer.
void BM_MemcpyBaseline(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  const std::size_t size = record_size_unchecked(len);
  const Bytes source(kPendingBlockCapacity, 7);
  Bytes out(len);
  const std::size_t slots = kPendingBlockCapacity / size;
  std::size_t i = 0;
  for (auto _ : state) {
    std::memcpy(out.data(), source.data() + (i++ % slots) * size + kRecordHeaderLen, len);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, len);
}
BENCHMARK(BM_MemcpyBaseline)->Arg(64)->Arg(1024);

// Telemetry-like records as a shared block holds them (the codec
// benchmarks' sample data), written until the open block is full; returns
// their positions.
std::vector<RecordLocation> fill_with_telemetry(DataSegment& seg) {
  std::mt19937_64 rng(7);
  std::vector<RecordLocation> locs;
  std::int64_t ts = 1'700'000'000'000;
  while (true) {
    const std::string text =
        fmt::format(R"({{"sensor":{},"value":{:.3f},"status":"{}"}})", rng() % 500,
                    static_cast<double>(rng() % 100000) / 7.0, (rng() % 4 == 0) ? "warn" : "ok");
    if (seg.open_block() &&
        seg.open_block_payload() + record_size_unchecked(text.size()) > kPendingBlockCapacity) {
      return locs;
    }
    const ByteSpan data(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto r = seg.write_record(ts, data, kSealLevel);
    if (!r) return locs;
    locs.push_back(*r);
    ts += static_cast<std::int64_t>(rng() % 1000);
  }
}

// Sealing one full open block of telemetry records: the compression of its
// 256 KiB at the default level and the write of the result over the raw
// payload. Argument: the compress type.
void BM_SealBlock(benchmark::State& state) {
  const auto type = static_cast<CompressType>(state.range(0));
  ScratchDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    auto seg = new_segment(dir, 1 << 20, type);
    if (!seg) return state.SkipWithError("segment creation failed");
    fill_with_telemetry(*seg);
    state.ResumeTiming();
    if (!seg->seal_pending_block(kSealLevel)) return state.SkipWithError("seal failed");
    state.PauseTiming();
    seg.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPendingBlockCapacity));
}
BENCHMARK(BM_SealBlock)
    ->ArgName("type")
    ->Arg(static_cast<int>(CompressType::Zstd))
    ->Arg(static_cast<int>(CompressType::Deflate))
    ->Unit(benchmark::kMicrosecond);

// Its counterpart: a read without a cache decodes the whole sealed block.
void BM_DecodeSealedBlock(benchmark::State& state) {
  const auto type = static_cast<CompressType>(state.range(0));
  ScratchDir dir;
  auto seg = new_segment(dir, 1 << 20, type);
  if (!seg) return state.SkipWithError("segment creation failed");
  const auto locs = fill_with_telemetry(*seg);
  if (!seg->seal_pending_block(kSealLevel)) return state.SkipWithError("seal failed");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(seg->read_record(kCacheId, locs[i++ % locs.size()], nullptr));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPendingBlockCapacity));
}
BENCHMARK(BM_DecodeSealedBlock)
    ->ArgName("type")
    ->Arg(static_cast<int>(CompressType::Zstd))
    ->Arg(static_cast<int>(CompressType::Deflate))
    ->Unit(benchmark::kMicrosecond);

// Growing a mapped file the way segments grow: doubling from 1 MiB to 64 MiB
// (or in one step), with what was written before read back after, so the cost
// of losing and faulting in the mapped pages again is part of the figure.
constexpr std::uint64_t kGrowStartBytes = 1ull << 20;
constexpr std::uint64_t kGrowEndBytes = 64ull << 20;
constexpr std::uint64_t kPage = 4096;

// Argument: 1 to double step by step, as a segment that fills up grows (every
// step starts with the whole file written), 0 to grow in one step. What is
// timed: the growth, then reading one byte of every page written before it.
void BM_GrowMapping1MiBTo64MiB(benchmark::State& state) {
  const bool doubling = state.range(0) != 0;
  ScratchDir dir;
  const std::filesystem::path file = dir.next();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(file);
    auto mapped = MappedFile::create(file, kGrowStartBytes);
    if (!mapped) return state.SkipWithError(mapped.error().to_string().c_str());
    std::memset(mapped->view().mutable_data(), 0x5a, kGrowStartBytes);
    state.ResumeTiming();

    std::uint64_t written = kGrowStartBytes;
    for (std::uint64_t len = doubling ? 2 * kGrowStartBytes : kGrowEndBytes; len <= kGrowEndBytes;
         len *= 2) {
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

// A flush of a segment set whose 1000 open segments are all clean: each one
// flushed already, none changed since.
void BM_FlushCleanSegments(benchmark::State& state) {
  constexpr std::uint64_t kSmallSegment = 8u << 10;  // two 3000-byte records each
  constexpr int kSegments = 1000;
  ScratchDir dir;
  const std::filesystem::path root = dir.next();
  auto set = SegmentSet::create(root, {.segment_size = kSmallSegment,
                                       .initial_size = kSmallSegment,
                                       .compress_level = kLevel,
                                       .compress_type = CompressType::Zstd});
  if (!set) return state.SkipWithError(set.error().to_string().c_str());
  const Bytes data = payload(3000);
  for (std::int64_t ts = 0; set->next_start() < kSegments * kSmallSegment; ++ts) {
    if (!set->write_record(ts, data, nullptr)) return state.SkipWithError("write failed");
  }
  if (!set->flush_all()) return state.SkipWithError("first flush failed");
  for (auto _ : state) {
    if (!set->flush_all()) return state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * kSegments);
}
BENCHMARK(BM_FlushCleanSegments)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvaran
