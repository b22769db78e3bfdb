// Store costs that grow with the size of a data directory: opening a store
// and a dataset of 1 000 data segments and reading its first record (the
// open reads every segment header); listing 10 000 datasets; and one
// background flush over many dirty files, which should cost one msync per
// file it was told about (reported per file).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"
#include "support/temp_dir.h"

namespace kelvaran {
namespace {

constexpr std::int64_t kSegmentRecords = 3'000;
constexpr std::size_t kRecordLen = 4'096;
constexpr int kListedDatasets = 10'000;
constexpr int kFlushedDatasets = 200;

StoreConfig bench_config(Duration flush_interval = Duration::from_seconds(15)) {
  return StoreConfigBuilder()
      .data_segment_size(16u << 10)
      .initial_data_segment_size(16u << 10)
      .index_segment_size(4096)
      .initial_index_segment_size(4096)
      .enable_background_thread(false)
      .flush_interval(flush_interval)
      .build();
}

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// One dataset with ~1 000 data segments (three 4 KiB records per 16 KiB
// segment), built once.
const testing::TempDir& many_segments_dir() {
  static const testing::TempDir* dir = [] {
    auto* d = new testing::TempDir();
    auto store = must(Store::open(d->path(), bench_config()));
    DatasetHandle ds = must(store->create_dataset("wide", "raw",
                                                  DatasetOptionsBuilder()
                                                      .data_segment_size(16u << 10)
                                                      .initial_data_segment_size(16u << 10)
                                                      .index_segment_size(4096)
                                                      .initial_index_segment_size(4096)));
    const Bytes record(kRecordLen, 7);
    for (std::int64_t ts = 1; ts <= kSegmentRecords; ++ts) (void)ds.write(ts, record);
    (void)ds.close();
    return d;
  }();
  return *dir;
}

void BM_OpenStoreDatasetAndFirstRead(benchmark::State& state) {
  const Path& dir = many_segments_dir().path();
  std::uint64_t segments = 0;
  for (auto _ : state) {
    auto store = must(Store::open(dir, bench_config()));
    DatasetHandle ds = must(store->open_dataset("wide", "raw"));
    auto first = must(ds.read(1));
    benchmark::DoNotOptimize(first);
    state.PauseTiming();
    segments = must(ds.inspect()).data_segments;
    (void)ds.close();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["data_segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_OpenStoreDatasetAndFirstRead)->Unit(benchmark::kMillisecond);

void BM_GetDatasetNames(benchmark::State& state) {
  testing::TempDir dir;
  for (int i = 0; i < kListedDatasets; ++i) {
    std::filesystem::create_directories(dir.path() / ("name" + std::to_string(i)) / "raw");
  }
  auto store = must(Store::open(dir.path(), bench_config()));
  for (auto _ : state) {
    auto names = must(store->get_dataset_names());
    benchmark::DoNotOptimize(names);
  }
  state.counters["datasets"] = kListedDatasets;
}
BENCHMARK(BM_GetDatasetNames)->Unit(benchmark::kMillisecond);

void BM_BackgroundFlushPerDirtyFile(benchmark::State& state) {
  testing::TempDir dir;
  auto store = must(Store::open(dir.path(), bench_config(Duration::zero())));
  std::vector<DatasetHandle> datasets;
  for (int i = 0; i < kFlushedDatasets; ++i) {
    datasets.push_back(must(store->create_dataset(fmt::format("d{}", i), "raw")));
  }
  const Bytes record(100, 1);
  std::int64_t ts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++ts;
    // Each write dirties the dataset's data and index segment.
    for (DatasetHandle& ds : datasets) (void)ds.write(ts, record);
    state.ResumeTiming();
    benchmark::DoNotOptimize(must(store->tick_background_tasks()));
  }
  state.counters["dirty_files"] = 2.0 * kFlushedDatasets;
  state.counters["per_file"] =
      benchmark::Counter(2.0 * kFlushedDatasets * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BackgroundFlushPerDirtyFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvaran
