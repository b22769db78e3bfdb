#include "index/index.h"

#include <algorithm>
#include <limits>

#include "header.h"
#include "util/byte_reader.h"
#include "util/checked.h"
#include "util/fault.h"
#include "util/log.h"
#include "util/mmap.h"

namespace kelvaran {

namespace {

constexpr std::string_view kLogTarget = "kelvaran::index";

// What the directory scan learns from one file's header, without keeping it.
ClosedIndexSegment scan_segment_file(const Path& path, std::int64_t start, std::uint64_t size) {
  ClosedIndexSegment closed{path, start, index_capacity_for(size), 0, kIndexEntryAreaStart, {}};
  auto view = MmapView::map_path_read_only(path);
  if (!view) return closed;
  auto header = FileHeader::decode_index(view->bytes());
  if (!header) return closed;
  const std::uint64_t wrote_position = header->index_state.wrote_position;
  if (wrote_position > kIndexEntryAreaStart) {
    closed.count = (wrote_position - kIndexEntryAreaStart) / kIndexEntryLen;
  }
  // The last entry counts only when the file holds it whole and well-formed.
  if (closed.count > 0) {
    const Result<ByteSpan> last =
        ByteReader(view->bytes(), "index segment")
            .span(kIndexEntryAreaStart + (closed.count - 1) * kIndexEntryLen, kIndexEntryLen);
    if (last && IndexEntry::reserved_is_zero(last->data())) {
      closed.last_timestamp = IndexEntry::timestamp_at(last->data());
    }
  }
  return closed;
}

}  // namespace

std::optional<std::int64_t> slot_last_timestamp(const IndexSegmentSlot& slot) {
  if (const auto* open = std::get_if<IndexSegment>(&slot)) return open->mapped_last_timestamp();
  const auto& closed = std::get<ClosedIndexSegment>(slot);
  if (closed.count == 0) return std::nullopt;
  return closed.last_timestamp;
}

std::uint64_t slot_count(const IndexSegmentSlot& slot) {
  if (const auto* open = std::get_if<IndexSegment>(&slot)) return open->count();
  return std::get<ClosedIndexSegment>(slot).count;
}

// ---- Construction ----

Result<Index> Index::create(const Path& dir, const IndexOptions& options) {
  KV_TRY(create_dir_all(dir));
  return Index(dir, options);
}

Result<Index> Index::open(const Path& dir, const IndexOptions& options, bool read_only) {
  Index index(dir, options, read_only);
  KV_ASSIGN(auto found, list_segment_files_signed(dir));
  // A continuous index creates segments below its greatest one when it
  // fills a hole, so any of them may be the one a crash left headerless.
  if (options.continuous) {
    drop_unwritten_segments(found, "index", /*remove=*/!read_only);
  } else {
    drop_unwritten_last_segment(found, "index", /*remove=*/!read_only);
  }
  for (const auto& f : found) {
    index.segments_.insert_closed(f.start, scan_segment_file(f.path, f.start, f.size));
  }
  if (options.continuous && !index.segments_.empty()) index.base_ = index.segments_.begin()->first;
  index.max_last_ = index.max_last_timestamp();
  return index;
}

void Index::set_dirty_notifier(std::optional<DirtyNotifier> notifier) {
  segments_.set_notifier(std::move(notifier));
}

// ---- Segments ----

Result<IndexSegment*> Index::open_slot(IndexSegmentMap::iterator it) {
  return segments_.open_entry(it, [this](std::int64_t start, const ClosedIndexSegment& closed) {
    ++files_opened_;
    return IndexSegment::open(closed.path, start, options_, read_only_);
  });
}

Result<IndexSegment*> Index::get_or_open_segment(std::int64_t start) {
  auto it = segments_.find(start);
  if (it == segments_.end()) {
    return fail(ErrorKind::NotFound, "no index segment at {}", start);
  }
  return open_slot(it);
}

Result<IndexSegment*> Index::create_segment(std::int64_t start, IndexRangeObserver* observer) {
  if (segments_.contains(start)) return get_or_open_segment(start);
  if (IndexSegment* last = segments_.last_open()) KV_TRY(last->flush());
  if (observer != nullptr) KV_TRY(observer->set_timestamp_range(timestamp_range()));
  KV_ASSIGN(IndexSegment segment, IndexSegment::create(dir_, start, options_));
  return segments_.insert_open(start, std::move(segment));
}

Status Index::append_to_segment(IndexSegment& segment, const IndexEntry& entry) {
  KV_TRY(segment.reopen());
  for (;;) {
    auto appended = segment.append(entry.timestamp, entry.location);
    if (appended) {
      note_appended(entry.timestamp);
      return {};
    }
    if (appended.error().kind() != ErrorKind::SegmentFull) return appended;
    if (segment.file_size() >= options_.segment_size) {
      KV_TRY(segment.flush());
      return fail(Error::segment_full());
    }
    // Growth strictly enlarges the file up to the maximum, so this ends.
    KV_TRY(segment.grow());
  }
}

std::uint64_t Index::count_at(std::int64_t start) const {
  auto it = segments_.find(start);
  return it == segments_.end() ? 0 : slot_count(it->second);
}

std::optional<std::int64_t> Index::max_last_timestamp() const {
  std::optional<std::int64_t> max;
  for (const auto& [start, slot] : segments_) {
    auto last = slot_last_timestamp(slot);
    if (last && (!max || *max < *last)) max = last;
  }
  return max;
}

std::optional<TimestampRange> Index::timestamp_range() const {
  std::optional<TimestampRange> range;
  for (const auto& [start, slot] : segments_) {
    auto last = slot_last_timestamp(slot);
    if (!last) continue;
    if (!range) {
      range = TimestampRange{start, *last};
    } else {
      range->first = std::min(range->first, start);
      range->second = std::max(range->second, *last);
    }
  }
  return range;
}

std::size_t Index::open_segment_count() const { return segments_.open_count(); }

// ---- Appends ----

Status Index::append(std::int64_t timestamp, RecordLocation location,
                     IndexRangeObserver* observer) {
  if (continuous_) internal_fault("Index::append is the sparse append; use append_with_fill");
  return append_sparse(timestamp, location, observer);
}

Status Index::append_sparse(std::int64_t timestamp, RecordLocation location,
                            IndexRangeObserver* observer) {
  if (max_last_ && timestamp <= *max_last_) {
    return fail_invalid("non-continuous index append timestamp {} must be greater than latest {}",
                        timestamp, *max_last_);
  }
  // A size without room for one entry would have every new segment report
  // full at once; refuse before any file is made.
  if (options_.segment_size < kIndexMinSizeForOneEntry) [[unlikely]] {
    KV_TRY(entries_per_segment());
  }
  const IndexEntry entry{timestamp, location};

  // The target is the segment that lookups will search for this timestamp:
  // the greatest start <= timestamp. Normally that is the greatest segment of
  // all; an empty segment above the timestamp (left by a failed append, or
  // found on disk) must not take it, or the entry would sit below its
  // segment's start where no lookup or walk finds it.
  IndexSegment* target = nullptr;
  // An append in order lies at or past the greatest start: that segment,
  // with no search.
  const bool past_greatest = !segments_.empty() && segments_.rbegin()->first <= timestamp;
  if (auto it = past_greatest ? segments_.end() : segments_.upper_bound(timestamp);
      it != segments_.begin()) {
    IndexSegment* candidate = past_greatest ? segments_.last_open() : nullptr;
    if (candidate == nullptr) {
      KV_ASSIGN(candidate, open_slot(std::prev(it)));
    }
    if (candidate->count() < candidate->capacity() ||
        candidate->file_size() < options_.segment_size) {
      target = candidate;
    }
  }
  for (;;) {
    if (target == nullptr) {
      KV_ASSIGN(target, create_segment(timestamp, observer));
    }
    auto appended = append_to_segment(*target, entry);
    if (appended || appended.error().kind() != ErrorKind::SegmentFull) return appended;
    // The segment starting at the timestamp itself is full at its maximum
    // size: a new one would be the same segment again.
    if (target->start_timestamp() == timestamp) {
      return fail_invalid("index segment size {} cannot hold an index entry",
                          options_.segment_size);
    }
    target = nullptr;
  }
}

// ---- Lookups and in-place changes ----

Result<IndexSegment*> Index::segment_holding(std::int64_t timestamp) {
  IndexSegmentMap::iterator it;
  if (continuous_) {
    KV_ASSIGN(const std::int64_t start, continuous_segment_start(timestamp));
    it = segments_.find(start);
    if (it == segments_.end()) return nullptr;
  } else {
    it = segments_.upper_bound(timestamp);
    if (it == segments_.begin()) return nullptr;
    --it;
  }
  KV_ASSIGN(IndexSegment * segment, open_slot(it));
  // A view lost to a failed growth must not make existing entries absent.
  KV_TRY(segment->reopen());
  return segment;
}

Result<std::optional<IndexEntry>> Index::lookup(std::int64_t timestamp) {
  auto segment = segment_holding(timestamp);
  if (!segment) {
    // A timestamp before the continuous base has no slot at all.
    if (segment.error().kind() == ErrorKind::NotFound) return std::optional<IndexEntry>{};
    return fail(std::move(segment).error());
  }
  if (*segment == nullptr) return std::optional<IndexEntry>{};
  const IndexSegment& found = **segment;
  std::optional<IndexEntry> entry =
      continuous_ ? found.find_continuous(timestamp) : found.find_sparse(timestamp);
  if (entry) lookup_hint_ = found.dense_run().value_or(IndexSegment::DenseRun{});
  return entry;
}

Result<IndexEntry> Index::write_out_of_order(std::int64_t timestamp, RecordLocation location,
                                             IndexRangeObserver* observer) {
  KV_ASSIGN(IndexSegment * segment, segment_holding(timestamp));
  if (segment != nullptr) {
    if (auto hit = segment->find(timestamp, continuous_)) {
      KV_TRY(segment->overwrite_entry(hit->first, timestamp, location));
      return hit->second;
    }
  }
  if (!continuous_) {
    return fail(ErrorKind::NotFound,
                "no index entry at timestamp {} (required for out-of-order write)", timestamp);
  }
  return fill_hole_and_append(timestamp, location, observer);
}

Result<RecordLocation> Index::delete_entry(std::int64_t timestamp) {
  KV_ASSIGN(IndexSegment * segment, segment_holding(timestamp));
  auto hit = segment != nullptr ? segment->find(timestamp, continuous_) : std::nullopt;
  if (!hit) {
    return fail(ErrorKind::NotFound, "no entry at timestamp {} to delete", timestamp);
  }
  if (hit->second.is_sentinel()) {
    return fail(ErrorKind::NotFound, "no real data at timestamp {} (filler)", timestamp);
  }
  KV_TRY(segment->overwrite_entry(hit->first, timestamp, RecordLocation::sentinel()));
  return hit->second.location;
}

// ---- Walks ----

Result<std::optional<IndexHit>> Index::first_in_range(std::int64_t from, std::int64_t to,
                                                      std::optional<IndexPosition> resume) {
  if (to < from) return std::optional<IndexHit>{};
  IndexSegmentMap::iterator it;
  // Plain values rather than an optional: the walk loops are hot and some
  // compilers cannot see through the optional here.
  bool resuming = false;
  std::uint64_t resume_position = 0;
  if (resume) {
    it = segments_.find(resume->segment_start);
    if (it != segments_.end()) {
      resuming = true;
      resume_position = resume->position;
    } else {
      it = segments_.upper_bound(resume->segment_start);
    }
  } else {
    // The greatest start below `from`, else the first start at or above it.
    it = segments_.lower_bound(from);
    if (it != segments_.begin()) --it;
  }
  for (; it != segments_.end() && it->first <= to; ++it, resuming = false) {
    KV_ASSIGN(IndexSegment * segment, open_slot(it));
    KV_TRY(segment->reopen());
    std::uint64_t position = 0;
    if (resuming) {
      // A cursor narrows the range past each entry, so the resume point's
      // neighbour is normally the answer and needs no search.
      const std::uint64_t next = saturating_add<std::uint64_t>(resume_position, 1);
      auto ts = segment->mapped_timestamp(next);
      position = ts && *ts >= from ? next : std::max(segment->lower_bound(from, continuous_), next);
    } else {
      position = segment->lower_bound(from, continuous_);
    }
    for (; position < segment->count(); ++position) {
      KV_ASSIGN(IndexEntry entry, segment->read_entry(position));
      if (entry.timestamp < from) continue;
      if (entry.timestamp > to) return std::optional<IndexHit>{};
      return std::optional<IndexHit>{IndexHit{{it->first, position}, entry}};
    }
  }
  return std::optional<IndexHit>{};
}

Result<std::optional<IndexHit>> Index::last_in_range(std::int64_t from, std::int64_t to,
                                                     std::optional<IndexPosition> resume) {
  if (to < from) return std::optional<IndexHit>{};
  IndexSegmentMap::iterator it;
  bool resuming = false;
  std::uint64_t resume_position = 0;
  if (resume) {
    it = segments_.find(resume->segment_start);
    if (it != segments_.end()) {
      resuming = true;
      resume_position = resume->position;
    } else {
      it = segments_.lower_bound(resume->segment_start);
      if (it == segments_.begin()) return std::optional<IndexHit>{};
      --it;
    }
  } else {
    it = segments_.upper_bound(to);
    if (it == segments_.begin()) return std::optional<IndexHit>{};
    --it;
  }
  for (;;) {
    KV_ASSIGN(IndexSegment * segment, open_slot(it));
    KV_TRY(segment->reopen());
    // Positions below `position` are candidates. Resuming at position 0
    // means this segment has nothing left below the entry returned last.
    std::uint64_t position = 0;
    if (resuming && resume_position > 0) {
      auto ts = segment->mapped_timestamp(resume_position - 1);
      position = ts && *ts <= to ? resume_position
                                 : std::min(segment->upper_bound(to, continuous_), resume_position);
    } else if (!resuming) {
      position = segment->upper_bound(to, continuous_);
    }
    // Entries ascend, so the first one below `from` ends the walk: no lower
    // bound is needed.
    while (position > 0) {
      --position;
      KV_ASSIGN(IndexEntry entry, segment->read_entry(position));
      if (entry.timestamp > to) continue;
      if (entry.timestamp < from) return std::optional<IndexHit>{};
      return std::optional<IndexHit>{IndexHit{{it->first, position}, entry}};
    }
    // Every entry of an earlier segment lies below this one's start, so once
    // the start is at or below `from` nothing in range is left.
    if (it->first <= from || it == segments_.begin()) return std::optional<IndexHit>{};
    --it;
    resuming = false;
  }
}

IndexSegment* Index::open_segment_at(std::int64_t start) {
  auto it = segments_.find(start);
  return it == segments_.end() ? nullptr : std::get_if<IndexSegment>(&it->second);
}

Status Index::first_run_in_range(std::int64_t from, std::int64_t to,
                                 std::optional<IndexPosition> resume, std::size_t max,
                                 std::vector<IndexHit>& out) {
  if (max == 0) return {};
  KV_ASSIGN(const std::optional<IndexHit> first, first_in_range(from, to, resume));
  if (first) extend_run(*first, from, to, /*forward=*/true, max, out);
  return {};
}

Status Index::last_run_in_range(std::int64_t from, std::int64_t to,
                                std::optional<IndexPosition> resume, std::size_t max,
                                std::vector<IndexHit>& out) {
  if (max == 0) return {};
  KV_ASSIGN(const std::optional<IndexHit> first, last_in_range(from, to, resume));
  if (first) extend_run(*first, from, to, /*forward=*/false, max, out);
  return {};
}

void Index::extend_run(const IndexHit& first, std::int64_t from, std::int64_t to, bool forward,
                       std::size_t max, std::vector<IndexHit>& out) {
  out.push_back(first);
  if (max <= 1) return;
  const IndexSegment* const segment = open_segment_at(first.at.segment_start);
  if (segment == nullptr) return;
  // Entries of a segment ascend strictly, so the resumed walk would take
  // the neighbour while it lies in range; anything else (out of order, a
  // malformed entry, the end of what the view holds) is left to it.
  const IndexSegment::EntryArea area = segment->readable_entries();
  const std::uint64_t here = first.at.position;
  // How many neighbours the view holds that way, at most max - 1.
  std::uint64_t room = 0;
  if (forward) {
    if (here < area.count) room = std::min<std::uint64_t>(area.count - 1 - here, max - 1);
  } else if (here <= area.count) {
    room = std::min<std::uint64_t>(here, max - 1);
  }
  if (room == 0) return;
  // The hits are written where they end up: a hit built aside and copied
  // in is read back before its stores have landed, a stall per entry.
  const std::size_t had = out.size();
  out.resize(had + room);
  IndexHit* put = out.data() + had;
  IndexHit* const put_end = put + room;
  const std::int64_t segment_start = first.at.segment_start;
  std::int64_t previous = first.entry.timestamp;
  std::uint64_t position = here;
  const std::ptrdiff_t step = forward ? 1 : -1;
  // Entries lie kIndexEntryLen apart; the run reads a few lines ahead of
  // the one it decodes, which a walk met cold would otherwise wait for
  // line by line once the hardware's stream stops at a page.
  constexpr std::uint64_t kPrefetchAhead = 8;
  for (; put != put_end && (forward ? previous < to : previous > from); ++put) {
    position += static_cast<std::uint64_t>(step);
    const std::uint8_t* p = area.data + position * kIndexEntryLen;
    if (forward ? position + kPrefetchAhead < area.count : position >= kPrefetchAhead) {
      __builtin_prefetch(p + step * static_cast<std::ptrdiff_t>(kPrefetchAhead * kIndexEntryLen));
    }
    if (!IndexEntry::reserved_is_zero(p)) break;
    const std::int64_t ts = IndexEntry::timestamp_at(p);
    const bool in_order = forward ? ts > previous && ts <= to : ts < previous && ts >= from;
    if (!in_order) break;
    put->at.segment_start = segment_start;
    put->at.position = position;
    put->entry = IndexEntry::decode_fields(p);
    previous = ts;
  }
  out.resize(static_cast<std::size_t>(put - out.data()));
}

Result<std::vector<IndexEntry>> Index::range_entries(std::int64_t from, std::int64_t to) {
  std::vector<IndexEntry> out;
  if (to < from) return out;
  auto it = segments_.lower_bound(from);
  if (it != segments_.begin()) --it;
  for (; it != segments_.end() && it->first <= to; ++it) {
    KV_ASSIGN(IndexSegment * segment, open_slot(it));
    KV_TRY(segment->reopen());
    std::vector<IndexEntry> part = segment->range_entries(from, to, continuous_);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// ---- Flush, close, retention ----

Status Index::flush_all() { return segments_.flush_all(); }

Status Index::flush_segment(std::int64_t start) { return segments_.flush_one(start); }

Status Index::close_all() {
  return segments_.close_all([](std::int64_t start,
                                IndexSegment& segment) -> Result<ClosedIndexSegment> {
    ClosedIndexSegment closed{
        segment.path(), start, segment.capacity(), segment.count(), segment.entry_area_start(), {}};
    if (segment.count() > 0) {
      // An unreadable last entry only leaves it unknown.
      if (auto last = segment.read_entry(segment.count() - 1)) {
        closed.last_timestamp = last->timestamp;
      }
    }
    KV_TRY(segment.flush());
    segment.release();
    return closed;
  });
}

std::uint64_t Index::reclaim_expired(std::int64_t threshold) {
  std::uint64_t removed = 0;
  for (auto it = segments_.begin(); it != segments_.end();) {
    const auto* closed = std::get_if<ClosedIndexSegment>(&it->second);
    if (closed == nullptr) {
      ++it;
      continue;
    }
    const Path& path = closed->path;
    auto last = IndexSegment::read_last_timestamp(path);
    if (!last) {
      log::warn(kLogTarget, "[retention] failed to read {}: {} (keeping)", path.string(),
                last.error().to_string());
      ++it;
      continue;
    }
    const bool empty = !last->has_value();
    if (!empty && **last >= threshold) {
      ++it;
      continue;
    }
    if (auto st = remove_file(path); !st) {
      // Only a file that is gone already counts as removed; anything else
      // keeps the segment, whose entries the dataset may still refer to.
      auto still = stat_path(path);
      if (!still || still->has_value()) {
        log::warn(kLogTarget, "[retention] failed to delete {}: {} (keeping)", path.string(),
                  st.error().to_string());
        ++it;
        continue;
      }
    }
    if (empty) {
      log::info(kLogTarget, "[retention] deleted empty index segment: {}", path.string());
    } else {
      log::info(kLogTarget, "[retention] deleted index segment: {}", path.string());
    }
    it = segments_.erase(it);
    ++removed;
  }
  if (removed > 0) max_last_ = max_last_timestamp();
  return removed;
}

}  // namespace kelvaran
