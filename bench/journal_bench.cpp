// The journal's costs: dataset writes with and without the journal hook
// (each journaled write encodes a change record and appends it to the
// journal log), sequential journal reads by sequence and by range, and
// journal-queue delivery (poll and acknowledge) of records already in the
// journal. Store-default segment sizes and codec throughout.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cache.h"
#include "dataset/handle.h"
#include "journal/journal.h"
#include "store/config.h"
#include "support/temp_dir.h"

namespace kelvaran {
namespace {

constexpr std::int64_t kWrites = 200'000;
constexpr std::size_t kRecordLen = 100;
constexpr std::int64_t kJournalRecords = 200'000;

const JournalLogOptions kLogOptions{.max_segment_size = defaults::kDataSegmentSize,
                                    .initial_segment_size = defaults::kInitialDataSegmentSize,
                                    .compress_level = defaults::kCompressLevel,
                                    .compress_type = defaults::kCompressType};

// As the dataset benchmark's records: half random, half repetitive.
const std::vector<Bytes>& records() {
  static const std::vector<Bytes> all = [] {
    std::mt19937_64 rng(42);
    std::vector<Bytes> out(kWrites);
    for (Bytes& b : out) {
      b.resize(kRecordLen);
      for (std::size_t k = 0; k < kRecordLen; ++k) {
        b[k] = k < kRecordLen / 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(k);
      }
    }
    return out;
  }();
  return all;
}

std::shared_ptr<Journal> open_journal(const std::filesystem::path& dir) {
  auto j = Journal::open(dir, true, kLogOptions);
  if (!j) std::abort();
  return *j;
}

// Writes kWrites records of 100 bytes (half random, half repetitive, as in
// the dataset benchmark) at increasing timestamps into a fresh dataset;
// state.range(0) selects the journal hook.
void BM_DatasetWrites(benchmark::State& state) {
  const bool journaled = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Built and torn down outside the timing: only the writes count.
    auto dir = std::make_unique<testing::TempDir>();
    std::shared_ptr<Journal> journal = journaled ? open_journal(dir->path()) : nullptr;
    DatasetOptions options;
    options.enable_journal = journaled;
    std::optional<DatasetHandle> handle(
        DatasetHandle::create(DataSetKey("bench", "raw"), dir->path() / "bench" / "raw", options)
            .value());
    (void)handle->set_identifier(1);
    DatasetContext ctx;
    ctx.block_cache = std::make_shared<BlockCache>(64u << 20);
    ctx.journal_hook = journal;
    (void)handle->attach_context(ctx);
    const std::vector<Bytes>& data = records();
    state.ResumeTiming();
    for (std::int64_t ts = 1; ts <= kWrites; ++ts) {
      if (!handle->write(ts, data[static_cast<std::size_t>(ts - 1)])) {
        state.SkipWithError("write failed");
      }
    }
    state.PauseTiming();
    (void)handle->close();
    handle.reset();
    ctx = DatasetContext{};
    journal.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(kWrites) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DatasetWrites)->ArgName("journaled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A journal of kJournalRecords Write records, shared by the read benchmarks.
struct FilledJournal {
  testing::TempDir dir;
  std::shared_ptr<Journal> journal;

  FilledJournal() : journal(open_journal(dir.path())) {
    for (std::int64_t i = 1; i <= kJournalRecords; ++i) {
      if (!journal->on_write(1, IndexInfo{.timestamp = i, .block_offset = 4096, .in_block = 0})) {
        std::abort();
      }
    }
    if (!journal->flush()) std::abort();
  }
  static FilledJournal& get() {
    static FilledJournal filled;
    return filled;
  }
};

void BM_JournalReadBySequence(benchmark::State& state) {
  Journal& j = *FilledJournal::get().journal;
  for (auto _ : state) {
    for (std::int64_t s = 1; s <= kJournalRecords; ++s) {
      auto r = j.read(s);
      if (!r || !r->has_value()) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(r);
    }
  }
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(kJournalRecords) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalReadBySequence)->Unit(benchmark::kMillisecond);

void BM_JournalQueryRange(benchmark::State& state) {
  Journal& j = *FilledJournal::get().journal;
  for (auto _ : state) {
    auto r = j.query(1, kJournalRecords);
    if (!r || r->size() != static_cast<std::size_t>(kJournalRecords)) {
      state.SkipWithError("query failed");
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(kJournalRecords) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalQueryRange)->Unit(benchmark::kMillisecond);

// A fresh group on an empty journal polls and acknowledges every record of
// a journal filled first: each delivery writes the group's state image.
void BM_JournalQueueDelivery(benchmark::State& state) {
  constexpr std::int64_t kDeliveries = 50'000;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    auto journal = open_journal(dir.path());
    auto queue = journal->open_queue().value();
    auto consumer = queue.open_consumer("bench", {}).value();
    for (std::int64_t i = 1; i <= kDeliveries; ++i) {
      (void)journal->on_write(1, IndexInfo{.timestamp = i});
    }
    state.ResumeTiming();
    for (std::int64_t i = 1; i <= kDeliveries; ++i) {
      auto r = consumer.poll(std::chrono::milliseconds(0));
      if (!r || !r->has_value() || !consumer.ack((*r)->sequence)) {
        state.SkipWithError("delivery failed");
        break;
      }
    }
  }
  state.counters["deliveries_per_s"] =
      benchmark::Counter(static_cast<double>(kDeliveries) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalQueueDelivery)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvaran
