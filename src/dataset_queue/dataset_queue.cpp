#include "dataset_queue/dataset_queue.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "queue/group_name.h"

namespace kelvaran {

namespace {

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

}  // namespace

Result<DatasetQueue> DatasetHandle::open_queue() {
  // Refused before the directory would be made: making it would go through
  // the link as well.
  KV_TRY(check_queue_dir(queue_dir(), QueueKind::Dataset));
  auto inner = std::make_shared<DatasetQueueState>();
  auto notify = std::make_shared<QueueNotify>();
  KV_TRY(attach_queue(inner, notify));
  return DatasetQueue(*this, std::move(inner), std::move(notify), /*writable=*/true);
}

Result<DatasetQueueConsumer> DatasetQueue::open_consumer(std::string_view name,
                                                         const ConsumerGroupConfig& config) {
  KV_ASSIGN(const Path path, group_state_path(dataset_.queue_dir(), name, QueueKind::Dataset));
  auto slot = std::make_shared<CallbackSlot>(QueueKind::Dataset);
  KV_TRY(register_callback_slot(*notify_, slot));
  // Asked before the inner mutex is taken: the dataset's mutex comes first.
  const std::optional<std::int64_t> latest = dataset_.latest_timestamp();
  const std::int64_t start = latest.value_or(kI64Min);

  std::shared_ptr<GroupShared> group;
  {
    KV_ASSIGN(auto tables, inner_->lock_tables());
    KV_TRY(inner_->check_open());
    if (const auto it = tables->configs.find(name);
        it != tables->configs.end() && it->second != config) {
      return fail_invalid("consumer group {} is already open with a different config", name);
    }
    if (const auto it = tables->groups.find(name); it != tables->groups.end()) {
      if (it->second.shared->closed.load(std::memory_order_acquire)) {
        return fail(ErrorKind::QueueClosed, "consumer group {} is closed", name);
      }
      it->second.slots.push_back(slot);
      group = it->second.shared;
    } else {
      KV_ASSIGN(ConsumerState state, ConsumerState::open_or_create(path, start));
      // After a crash the state file may have reached the disk ahead of the
      // data segments: the timestamps it counts past the dataset's latest
      // record are pushed again, to new records that must still be
      // delivered. The cut is made durable before any such push can reach
      // the data segments: a writer killed before the next flush would
      // otherwise leave the old watermark above the new records. Other
      // repairs ask for their flush below. A dataset that knows no latest
      // record leaves the group as it is.
      if (latest && state.clamp_to(*latest)) KV_TRY(state.flush());
      group = std::make_shared<GroupShared>(std::string(name), std::move(state));
      tables->groups.emplace(std::string(name), ConsumerGroup{group, {slot}});
      tables->configs.emplace(std::string(name), config);
    }
  }
  DatasetQueueConsumer consumer(std::string(name), config, dataset_, inner_, notify_,
                                std::move(group), std::move(slot));
  // A state repaired at load asks for its flush at once.
  KV_TRY(consumer.schedule_flush());
  return consumer;
}

Result<std::int64_t> DatasetQueue::push(ByteSpan data) {
  if (!writable_) return fail_invalid("queue producer is read-only for this dataset");
  // The closed flag and the poison mark are atomic: reading them answers
  // what taking and releasing the inner mutex would, without the round trip.
  KV_TRY(inner_->check_tables_usable());
  KV_TRY(inner_->check_open());
  // The write signals the queue; its callbacks run once the dataset is
  // unlocked, before write_next returns.
  KV_ASSIGN(const std::int64_t ts, dataset_.write_next(data));
  // A second signal, so that a second waiting poller looks at once too.
  KV_TRY(notify_->notify_all());
  return ts;
}

Status DatasetQueue::close() {
  KV_TRY(dataset_.close_queue_of(*inner_));
  return notify_->notify_all();
}

Status DatasetQueue::drop_consumer(std::string_view name) {
  KV_ASSIGN(const Path path, group_state_path(dataset_.queue_dir(), name, QueueKind::Dataset));
  KV_ASSIGN(auto tables, inner_->lock_tables());
  KV_TRY(inner_->check_open());
  if (const auto it = tables->groups.find(name); it != tables->groups.end()) {
    // A failure leaves the group in the tables, closed.
    KV_TRY(close_group(it->second));
    tables->groups.erase(it);
    if (const auto c = tables->configs.find(name); c != tables->configs.end()) {
      tables->configs.erase(c);
    }
  } else {
    KV_ASSIGN(const std::optional<FileStat> found, stat_path(path));
    if (!found) return fail(ErrorKind::ConsumerGroupNotFound, "{}", name);
  }
  if (Status removed = remove_file(path); !removed && removed.error().os_code() != ENOENT) {
    return removed;
  }
  return {};
}

Result<std::vector<std::string>> DatasetQueue::get_consumer_group_names() const {
  const Path dir = dataset_.queue_dir();
  KV_TRY(check_queue_dir(dir, QueueKind::Dataset));
  KV_ASSIGN(const std::optional<FileStat> found, stat_path(dir));
  if (!found) return std::vector<std::string>();
  // Every entry, without opening or checking it: a stray file shows up as a
  // name, so that it is seen rather than hidden.
  KV_ASSIGN(std::vector<std::string> entries, list_dir(dir));
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace kelvaran
