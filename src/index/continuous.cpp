// Continuous mode of the Index: slot arithmetic, the base timestamp, gap
// filling for a new latest timestamp and hole filling for an older one.
#include "index/continuous.h"

#include <limits>

#include "index/index.h"

namespace kelvaran {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

Error before_base(std::int64_t timestamp, std::int64_t base) {
  return Error::make(ErrorKind::NotFound, "timestamp {} is before continuous index base {}",
                     timestamp, base);
}

}  // namespace

// ---- Pure arithmetic ----

Result<std::uint64_t> continuous_slots_per_segment(std::uint64_t segment_size) {
  if (segment_size <= kIndexEntryAreaStart) {
    return fail_invalid("index segment size {} is too small", segment_size);
  }
  if (segment_size < kIndexMinSizeForOneEntry) {
    return fail_invalid("index segment size {} cannot hold an index entry", segment_size);
  }
  return (segment_size - kIndexEntryAreaStart) / kIndexEntryLen;
}

Result<std::int64_t> continuous_run_start(std::int64_t base, std::uint64_t n, std::int64_t t) {
  const int128 offset = (int128{t} - int128{base}) % int128{n};
  const int128 start = int128{t} - offset;
  if (start < int128{kI64Min} || start > int128{kI64Max}) {
    return fail_invalid("continuous segment boundary {} for timestamp {} is not representable",
                        start, t);
  }
  return static_cast<std::int64_t>(start);
}

std::int64_t continuous_run_last(std::int64_t start, std::uint64_t n) {
  const int128 last = int128{start} + int128{n} - 1;
  return last > int128{kI64Max} ? kI64Max : static_cast<std::int64_t>(last);
}

// ---- Index, continuous mode ----

Result<std::uint64_t> Index::entries_per_segment() const {
  return continuous_slots_per_segment(options_.segment_size);
}

Result<std::int64_t> Index::continuous_segment_start(std::int64_t timestamp) const {
  if (!base_) {
    return fail(ErrorKind::NotFound, "continuous index base timestamp missing");
  }
  if (timestamp < *base_) return fail(before_base(timestamp, *base_));
  KV_ASSIGN(std::uint64_t n, entries_per_segment());
  return continuous_run_start(*base_, n, timestamp);
}

Status Index::append_continuous(const IndexEntry& entry, IndexRangeObserver* observer) {
  KV_ASSIGN(std::int64_t start, continuous_segment_start(entry.timestamp));
  const auto position =
      static_cast<std::uint64_t>(entry.timestamp) - static_cast<std::uint64_t>(start);
  KV_ASSIGN(IndexSegment * segment, create_segment(start, observer));
  if (position != segment->count()) {
    return fail_invalid("continuous index append expected entry_index {}, got wrote_count {}",
                        position, segment->count());
  }
  auto appended = append_to_segment(*segment, entry);
  if (!appended && appended.error().kind() == ErrorKind::SegmentFull) {
    return fail_invalid("continuous index segment {} is full before timestamp {}", start,
                        entry.timestamp);
  }
  return appended;
}

Status Index::append_fillers(std::int64_t from, std::int64_t to, IndexRangeObserver* observer) {
  if (to < from) return {};
  for (std::int64_t t = from;; ++t) {
    if (!base_) {
      base_ = t;
    } else if (t < *base_) {
      return fail(before_base(t, *base_));
    }
    KV_TRY(append_continuous(IndexEntry::sentinel_at(t), observer));
    if (t == to) return {};
  }
}

// A segment stores its entries densely from its start, so a fill can only
// begin at the segment's next free slot. While the segment holds the previous
// latest timestamp that slot is just past it (or further, after a partial
// fill that a retried write now continues); when retention removed the
// segment, or a hole fill re-created it shorter, the fill starts lower, at
// slots no record ever had.
Status Index::fill_segment_to(std::int64_t segment_start, std::int64_t last,
                              IndexRangeObserver* observer) {
  const int128 next_free = int128{segment_start} + int128{count_at(segment_start)};
  if (next_free > int128{last}) return {};
  return append_fillers(static_cast<std::int64_t>(next_free), last, observer);
}

Status Index::append_with_fill(std::optional<std::int64_t> previous_latest, std::int64_t timestamp,
                               RecordLocation location, IndexRangeObserver* observer) {
  if (!continuous_) return append_sparse(timestamp, location, observer);
  if (!base_) {
    base_ = timestamp;
  } else if (timestamp < *base_) {
    return fail(before_base(timestamp, *base_));
  }
  KV_ASSIGN(std::int64_t current_start, continuous_segment_start(timestamp));
  if (previous_latest) {
    KV_ASSIGN(std::int64_t previous_start, continuous_segment_start(*previous_latest));
    if (*previous_latest != kI64Max && timestamp != kI64Min) {
      // Complete the previous latest timestamp's segment, unless retention
      // removed it: a segment of nothing but fillers is not worth a file.
      if (previous_start != current_start && segments_.contains(previous_start)) {
        KV_ASSIGN(std::uint64_t n, entries_per_segment());
        KV_TRY(fill_segment_to(previous_start, continuous_run_last(previous_start, n), observer));
      }
    }
  }
  if (timestamp != current_start) {
    KV_TRY(fill_segment_to(current_start, timestamp - 1, observer));
  }
  return append_continuous(IndexEntry{timestamp, location}, observer);
}

Result<IndexEntry> Index::fill_hole_and_append(std::int64_t timestamp, RecordLocation location,
                                               IndexRangeObserver* observer) {
  if (!continuous_) {
    return fail(ErrorKind::NotFound,
                "no index entry at timestamp {} (required for out-of-order write)", timestamp);
  }
  KV_ASSIGN(std::int64_t start, continuous_segment_start(timestamp));
  const std::uint64_t written = count_at(start);
  const auto position = static_cast<std::uint64_t>(timestamp) - static_cast<std::uint64_t>(start);
  if (position < written) {
    return fail_invalid("continuous index hole invariant violated at timestamp {}", timestamp);
  }
  if (timestamp != kI64Min) KV_TRY(fill_segment_to(start, timestamp - 1, observer));
  KV_TRY(append_continuous(IndexEntry{timestamp, location}, observer));
  return IndexEntry::sentinel_at(timestamp);
}

}  // namespace kelvaran
