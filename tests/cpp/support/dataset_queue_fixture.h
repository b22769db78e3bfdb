// A dataset with its queue open, on the dataset test doubles, and the small
// steps the queue tests repeat: opening handles, one poll as a timestamp,
// and the background flush of the dirty-item queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset_queue/dataset_queue.h"
#include "support/dataset_fixture.h"

namespace kelvaran::testing {

inline ConsumerGroupConfig group_config(std::uint16_t expire_seconds = 900,
                                        std::uint8_t max_retries = 3) {
  return ConsumerGroupConfig{.running_expired_seconds = expire_seconds,
                             .max_retry_count = max_retries};
}

// One try_poll as the timestamp it delivered; throws on an error.
inline std::optional<std::int64_t> poll_ts(DatasetQueueConsumer& c) {
  auto r = value_or_throw(c.try_poll(), "try_poll");
  if (!r) return std::nullopt;
  return r->timestamp;
}

// Polls until nothing comes; the timestamps in delivery order.
inline std::vector<std::int64_t> drain(DatasetQueueConsumer& c) {
  std::vector<std::int64_t> out;
  while (auto ts = poll_ts(c)) out.push_back(*ts);
  return out;
}

// A result's success or error without its value.
template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

struct QueueEnv {
  explicit QueueEnv(const DatasetOptions& options = small_options())
      : ds(env.create(options)), queue(value_or_throw(ds.open_queue(), "open_queue")) {}

  DatasetEnv env;
  DatasetHandle ds;
  DatasetQueue queue;

  DatasetQueueConsumer open(std::string_view group,
                            const ConsumerGroupConfig& config = group_config()) {
    return value_or_throw(queue.open_consumer(group, config), "open_consumer");
  }
  std::int64_t push(std::string_view data) {
    return value_or_throw(queue.push(bytes_of(data)), "push");
  }
  void push_n(int n) {
    for (int i = 0; i < n; ++i) push("r" + std::to_string(i));
  }
  // Closes the queue and opens a new one on the same dataset.
  void reopen_queue() {
    ok_or_throw(queue.close(), "close");
    queue = value_or_throw(ds.open_queue(), "open_queue");
  }
  // What the background flush does with the dirty-item queue.
  Status background_flush() {
    Status first;
    for (DirtyBatch& batch : group_by_dataset(env.dirty->take_all())) {
      Status s = ds.flush_items(batch.items);
      if (first && !s) first = std::move(s);
    }
    return first;
  }
  // The consumer-group flush requests on the dirty-item queue, left there.
  std::vector<std::string> queued_group_flushes() {
    std::vector<std::string> out;
    std::vector<DirtyEntry> all = env.dirty->take_all();
    for (const DirtyEntry& e : all) {
      if (const auto* g = std::get_if<DirtyConsumerGroup>(&e.item)) out.push_back(g->name);
      env.dirty->push(e.key, e.item);
    }
    return out;
  }
  Path state_path(std::string_view group) const { return env.base() / "queue" / group; }
};

}  // namespace kelvaran::testing
