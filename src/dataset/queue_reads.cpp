// What the dataset queue reads of its dataset, and the one read it makes of
// the index: where the next record after a group's watermark lies.
#include "dataset/queue_reads.h"

#include <limits>

#include "dataset/dataset.h"

namespace kelvaran {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

}  // namespace

// Steps over sentinel entries one at a time. Each one found moves the search to just past its
// timestamp and resumes beside its position, until a real record, the end of the index or the
// largest timestamp ends the loop.
Result<std::optional<IndexHit>> Dataset::next_existing_after(std::int64_t after,
                                                             std::optional<std::int64_t> threshold,
                                                             std::optional<IndexPosition> resume) {
  // after + 1 would overflow, and nothing lies above the largest timestamp.
  if (after == kI64Max) return std::nullopt;
  std::int64_t from = after + 1;
  if (threshold && from < *threshold) {
    from = *threshold;
    // The known position belongs to the entry at after, not to the threshold, so it no longer
    // applies: after 10 with threshold 50 searches from 50 without it.
    resume.reset();
  }
  for (;;) {
    KV_ASSIGN(const std::optional<IndexHit> hit, index_.first_in_range(from, kI64Max, resume));
    if (!hit) return std::nullopt;
    const std::int64_t ts = hit->entry.timestamp;
    if (!hit->entry.is_sentinel()) return hit;
    if (ts == kI64Max) return std::nullopt;
    from = ts + 1;
    resume = hit->at;
  }
}

// The reads object lives only inside the lambda, so it cannot be kept past the call that holds the
// dataset open.
Result<std::optional<Record>> DatasetHandle::with_queue_reads(
    FunctionRef<Result<std::optional<Record>>(DatasetQueueReads&)> op) {
  return with_open_dataset([&](Dataset& d) -> Result<std::optional<Record>> {
    DatasetQueueReads reads(d);
    return op(reads);
  });
}

Result<std::optional<Record>> DatasetQueueReads::read(std::int64_t timestamp) {
  return dataset_.read(timestamp);
}

Result<std::optional<std::int64_t>> DatasetQueueReads::retention_threshold_now() {
  return dataset_.retention_threshold_now();
}

Result<std::optional<IndexHit>> DatasetQueueReads::next_existing_after(
    std::int64_t after, std::optional<std::int64_t> threshold,
    std::optional<IndexPosition> resume) {
  return dataset_.next_existing_after(after, threshold, resume);
}

Result<Record> DatasetQueueReads::read_entry(const IndexEntry& entry) {
  return dataset_.read_entry(entry);
}

void DatasetQueueReads::mark_queue_group_dirty(const std::string& group) {
  dataset_.mark_queue_group_dirty(group);
}

}  // namespace kelvaran
