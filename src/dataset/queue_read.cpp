// The one read the dataset queue makes of the index: where the next record
// after a group's watermark lies.
#include <limits>

#include "dataset/dataset.h"

namespace kelvaran {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Result<std::optional<IndexHit>> Dataset::next_existing_after(std::int64_t after,
                                                             std::optional<std::int64_t> threshold,
                                                             std::optional<IndexPosition> resume) {
  if (after == kI64Max) return std::nullopt;
  std::int64_t from = after + 1;
  if (threshold && from < *threshold) {
    from = *threshold;
    resume.reset();
  }
  for (;;) {
    KV_ASSIGN(const std::optional<IndexHit> hit, index_.first_in_range(from, kI64Max, resume));
    if (!hit) return std::nullopt;
    const std::int64_t ts = hit->entry.timestamp;
    if (hit->entry.location.block_offset != kAllOnes) return hit;
    if (ts == kI64Max) return std::nullopt;
    from = ts + 1;
    resume = hit->at;
  }
}

}  // namespace kelvaran
