// Dataset queue throughput on 100-byte records with the block cache on:
// push + poll + ack cycles for one and for four consumer groups, and
// draining a backlog of 1 M records with poll + ack. Each result carries
// deliveries_per_s (one delivery: one record polled and acknowledged by one
// group).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache.h"
#include "dataset_queue/dataset_queue.h"
#include "store/config.h"
#include "support/temp_dir.h"

namespace kelvaran {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBacklog = 1'000'000;
constexpr std::size_t kRecordLen = 100;

Bytes record_bytes() {
  Bytes b(kRecordLen);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

// A dataset with its queue open, in a folder of its own.
struct BenchQueue {
  testing::TempDir dir;
  std::optional<DatasetHandle> handle;
  std::optional<DatasetQueue> queue;
  std::vector<DatasetQueueConsumer> consumers;

  explicit BenchQueue(int groups) {
    handle.emplace(
        DatasetHandle::create(DataSetKey("bench", "queue"), dir.path() / "ds", DatasetOptions{})
            .value());
    (void)handle->set_identifier(1);
    DatasetContext ctx;
    ctx.block_cache = std::make_shared<BlockCache>(defaults::kCacheMaxMemory);
    ctx.dirty_queue = std::make_shared<DirtyQueue>();
    (void)handle->attach_context(ctx);
    queue.emplace(handle->open_queue().value());
    const ConsumerGroupConfig config{.running_expired_seconds = 900, .max_retry_count = 3};
    for (int g = 0; g < groups; ++g) {
      consumers.push_back(queue->open_consumer(fmt::format("g{}", g), config).value());
    }
  }
};

bool poll_and_ack(DatasetQueueConsumer& c) {
  auto r = c.try_poll();
  if (!r || !*r) return false;
  return c.ack((*r)->timestamp).has_value();
}

void BM_QueuePushPollAck(benchmark::State& state) {
  BenchQueue q(static_cast<int>(state.range(0)));
  const Bytes data = record_bytes();
  std::int64_t deliveries = 0;
  for (auto _ : state) {
    if (!q.queue->push(data)) state.SkipWithError("push failed");
    for (auto& c : q.consumers) {
      if (!poll_and_ack(c)) state.SkipWithError("poll failed");
      ++deliveries;
    }
  }
  state.counters["deliveries_per_s"] =
      benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
}

void BM_QueueDrainBacklog(benchmark::State& state) {
  const Bytes data = record_bytes();
  for (auto _ : state) {
    BenchQueue q(1);
    for (std::int64_t i = 0; i < kBacklog; ++i) (void)q.queue->push(data);
    const auto t = Clock::now();
    std::int64_t delivered = 0;
    while (poll_and_ack(q.consumers[0])) ++delivered;
    const double seconds = std::chrono::duration<double>(Clock::now() - t).count();
    if (delivered != kBacklog) state.SkipWithError("backlog not drained");
    state.SetIterationTime(seconds);
    state.counters["deliveries_per_s"] = static_cast<double>(delivered) / seconds;
    state.SetItemsProcessed(delivered);
  }
}

BENCHMARK(BM_QueuePushPollAck)->ArgName("groups")->Arg(1)->Arg(4);
BENCHMARK(BM_QueueDrainBacklog)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvaran
