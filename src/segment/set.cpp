#include "segment/set.h"

#include <algorithm>
#include <string>
#include <utility>

#include "header.h"
#include "util/checked.h"
#include "util/log.h"
#include "util/test_hook.h"

namespace kelvaran {

namespace {

constexpr std::string_view kLogTarget = "kelvaran::segment";
constexpr const char* kDataDirName = "data";

// The cached counters of a file found at open, read through a read-only view
// that is released at once. A file that cannot be read keeps empty counters;
// its error surfaces when the segment is opened for use.
ClosedDataSegment scan_header(Path path, std::uint64_t start, std::uint64_t file_size) {
  ClosedDataSegment closed;
  closed.path = std::move(path);
  closed.start = start;
  closed.file_size = file_size;
  Result<MmapView> view = MmapView::map_path_read_only(closed.path);
  if (!view) return closed;
  Result<FileHeader> header = FileHeader::decode_data(view->bytes());
  if (!header) return closed;
  closed.state = DataSegmentState::decode(header->data_state, header->header_len);
  return closed;
}

ClosedDataSegment closed_form(const DataSegment& seg) {
  return ClosedDataSegment{.path = seg.path(),
                           .start = seg.file_offset(),
                           .file_size = seg.file_size(),
                           .state = seg.state()};
}

// Runs `change` on `seg`, doubling the file after each SegmentFull until the
// change fits. One doubling is not always enough: a large record that
// compresses poorly, or an append many times the file's size, can need
// several. Growth strictly enlarges the file up to the maximum, so this
// ends; at the maximum the segment is full. A growth the system refuses (no
// space left) ends the change with that error: a full segment would send a
// write on to a new file that the same disk cannot hold.
template <class Change>
auto grow_until_it_fits(DataSegment& seg, Change&& change) -> decltype(change()) {
  for (;;) {
    auto done = change();
    if (done || done.error().kind() != ErrorKind::SegmentFull || !seg.can_grow()) return done;
    KV_TRY(seg.grow());
  }
}

}  // namespace

SegmentStats collect_segment_stats(const SegmentEntry& entry) {
  if (const auto* seg = std::get_if<DataSegment>(&entry)) {
    return seg->state().stats(seg->file_offset());
  }
  const auto& closed = std::get<ClosedDataSegment>(entry);
  return closed.state.stats(closed.start);
}

// ---- Creation and opening ----

Result<SegmentSet> SegmentSet::create(const Path& dataset_dir, const DataSegmentOptions& options) {
  Path data_dir = dataset_dir / kDataDirName;
  KV_TRY(create_dir_all(data_dir));
  return SegmentSet(std::move(data_dir), options);
}

Result<SegmentSet> SegmentSet::open(const Path& dataset_dir, const DataSegmentOptions& options,
                                    bool read_only) {
  SegmentSet set(dataset_dir / kDataDirName, options, read_only);
  KV_ASSIGN(auto found, list_segment_files_unsigned(set.data_dir_));
  // A start off the span grid is no file of this set: a write into it would
  // land where no read looks, and one near the top would stop every later
  // rollover. It is left in the folder for someone to look at.
  std::erase_if(found, [&](const SegmentFile<std::uint64_t>& f) {
    if (options.segment_size == 0 || f.start % options.segment_size != 0) {
      log::warn(kLogTarget,
                "[open] skipping data segment {}: start {} is not a multiple of the segment "
                "size {}",
                f.path.string(), f.start, options.segment_size);
      return true;
    }
    if (f.start >= kMaxSegmentFileOffset) {
      log::warn(kLogTarget, "[open] skipping data segment {}: start {} exceeds i64",
                f.path.string(), f.start);
      return true;
    }
    return false;
  });
  drop_unwritten_last_segment(found, "data", /*remove=*/!read_only);
  for (const auto& f : found)
    set.segments_.insert_closed(f.start, scan_header(f.path, f.start, f.size));
  if (!found.empty()) set.next_start_ = saturating_add(found.back().start, options.segment_size);
  return set;
}

void SegmentSet::keep_new_segments_from(std::uint64_t start) {
  if (start <= next_start_) return;
  if (start % options_.segment_size != 0 || start >= kMaxSegmentFileOffset) return;
  next_start_ = start;
}

void SegmentSet::set_dirty_notifier(std::optional<DirtyNotifier> notifier) {
  segments_.set_notifier(std::move(notifier));
}

Result<DataSegment> SegmentSet::open_closed(std::uint64_t start,
                                            const ClosedDataSegment& closed) const {
  ++files_opened_;
  return DataSegment::open(closed.path, start, options_, read_only_);
}

// ---- Lookup ----

Result<DataSegment*> SegmentSet::get_or_open(std::uint64_t start) {
  auto it = segments_.find(start);
  if (it == segments_.end()) {
    return fail(ErrorKind::NotFound, "no segment at offset {}", start);
  }
  return segments_.open_entry(it, [this](std::uint64_t key, const ClosedDataSegment& closed) {
    return open_closed(key, closed);
  });
}

Result<DataSegment*> SegmentSet::segment_for_offset(std::uint64_t global_offset) {
  Result<DataSegment*> seg = get_or_open(span_start(global_offset));
  if (!seg) {
    return fail(ErrorKind::NotFound, "no segment contains offset {}", global_offset);
  }
  // A failed growth leaves a segment open without a view, and a rollover
  // then moves writes on: map it again for the read. Being read does not
  // make it writable again.
  if (!(*seg)->has_view()) {
    const bool writable = (*seg)->writable();
    KV_TRY((*seg)->reopen());
    (*seg)->set_writable(writable);
  }
  return seg;
}

Result<std::uint32_t> SegmentSet::read_length(RecordLocation global, BlockCache* cache) {
  KV_ASSIGN(DataSegment * seg, segment_for_offset(global.block_offset));
  return seg->read_length(cache_id_, seg->local(global), cache);
}

// ---- Writes ----

Result<DataSegment*> SegmentSet::writable_segment(std::uint64_t start) {
  KV_ASSIGN(DataSegment * seg, get_or_open(start));
  if (!seg->writable() || !seg->has_view()) KV_TRY(seg->reopen());
  return seg;
}

Status SegmentSet::account_segment_stats(std::uint64_t new_start, SegmentStatsObserver* observer) {
  if (observer == nullptr) return {};
  const std::uint64_t watermark = observer->stats_watermark();
  if (new_start <= watermark) return {};
  std::vector<SegmentStats> stats;
  for (auto it = segments_.lower_bound(watermark); it != segments_.end() && it->first < new_start;
       ++it) {
    stats.push_back(collect_segment_stats(it->second));
  }
  return observer->add_segment_stats(new_start, stats);
}

Result<DataSegment*> SegmentSet::create_next_segment(SegmentStatsObserver* observer) {
  if (DataSegment* previous = segments_.last_open()) {
    // Its open raw block stays raw: reads serve raw blocks in place.
    KV_TRY(previous->flush());
  }
  const std::uint64_t start = next_start_;
  // Made before the segments below it are folded into the statistics: a
  // creation that fails leaves the previous segment the latest, and it must
  // stay uncounted there, as it goes on taking records.
  KV_ASSIGN(DataSegment seg,
            DataSegment::create(data_dir_ / segment_file_name_unsigned(start), start, options_));
  DataSegment* created = segments_.insert_open(start, std::move(seg));
  next_start_ = saturating_add(start, options_.segment_size);
  test_hook::pass(test_hook::Point::SegmentRolledOver);
  // Its failure is the state file's, writing through; the new segment is
  // made and stays the latest.
  KV_TRY(account_segment_stats(start, observer));
  return created;
}

Result<SegmentWrite> SegmentSet::write_record(std::int64_t timestamp, ByteSpan data,
                                              SegmentStatsObserver* observer, BlockCache* cache,
                                              MonoTime now) {
  // Only the segment of the latest span takes new records. After retention
  // removed that span an older survivor may be the greatest entry; it is
  // already counted in the statistics and must not grow again. A reopen
  // cannot tell that from the files alone; the watermark can: a segment
  // below it is in the statistics.
  DataSegment* target = nullptr;
  const std::uint64_t counted_below = observer != nullptr ? observer->stats_watermark() : 0;
  if (!segments_.empty() && next_start_ >= options_.segment_size) {
    const std::uint64_t greatest = segments_.rbegin()->first;
    if (greatest == next_start_ - options_.segment_size && greatest >= counted_below) {
      // The greatest entry is at hand: no search for it while it is open.
      DataSegment* latest = segments_.last_open();
      if (latest == nullptr) {
        KV_ASSIGN(latest, get_or_open(greatest));
      }
      if (latest->writable() &&
          saturating_add(latest->used(), kMinRecordRoom) <= options_.segment_size) {
        target = latest;
      }
    }
  }
  DataSegment* seg = nullptr;
  if (target != nullptr) {
    // What writable_segment does, on the segment already in hand.
    if (!target->has_view()) KV_TRY(target->reopen());
    seg = target;
  } else {
    KV_ASSIGN(seg, create_next_segment(observer));
  }

  Result<RecordLocation> written = write_growing(*seg, timestamp, data, cache, now);
  if (written) return SegmentWrite{seg->file_offset(), *written};
  if (written.error().kind() != ErrorKind::SegmentFull) return fail(std::move(written).error());

  // The full segment cannot grow enough: roll over. The new segment grows as
  // far as the record needs, and its result is final.
  const std::uint64_t full_start = seg->file_offset();
  KV_ASSIGN(DataSegment * fresh, create_next_segment(observer));
  if (DataSegment* full = segments_.open_at(full_start)) full->set_writable(false);
  KV_ASSIGN(const RecordLocation location, write_growing(*fresh, timestamp, data, cache, now));
  return SegmentWrite{fresh->file_offset(), location};
}

Result<RecordLocation> SegmentSet::write_growing(DataSegment& seg, std::int64_t timestamp,
                                                 ByteSpan data, BlockCache* cache, MonoTime now) {
  const SealCache seal_cache{cache, cache_id_};
  return grow_until_it_fits(seg, [&] {
    return seg.write_record(timestamp, data, options_.compress_level, seal_cache, now);
  });
}

Status SegmentSet::correction_write(std::uint64_t global_offset, std::uint16_t in_block,
                                    ByteSpan data) {
  if (next_start_ == 0) return fail_invalid("no segment available for correction write");
  const std::uint64_t latest = latest_start();
  if (span_start(global_offset) != latest) {
    return fail_invalid("correction write: block_offset {} is not in the latest segment {}",
                        global_offset, latest);
  }
  KV_ASSIGN(DataSegment * seg, get_or_open(latest));
  const std::uint64_t end = latest + seg->used();
  if (global_offset < latest || global_offset >= end) {
    return fail_invalid("correction write: block_offset {} is not in the latest segment [{}, {})",
                        global_offset, latest, end);
  }
  return seg->correction_write(global_offset - latest, in_block, data);
}

Result<std::uint32_t> SegmentSet::append_to_record(std::uint64_t global_offset,
                                                   std::uint16_t in_block, ByteSpan extra) {
  const std::uint64_t latest = latest_start();
  if (span_start(global_offset) != latest) {
    return fail_invalid("append: target block is not in the latest segment");
  }
  KV_ASSIGN(DataSegment * seg, get_or_open(latest));
  if (global_offset < latest || global_offset >= latest + seg->used()) {
    return fail_invalid("append: block_offset is outside latest segment data");
  }
  return grow_until_it_fits(
      *seg, [&] { return seg->append_to_record(global_offset - latest, in_block, extra); });
}

Status SegmentSet::increment_invalid_record_count(std::uint64_t global_offset) {
  const std::uint64_t start = span_start(global_offset);
  auto it = segments_.find(start);
  if (it == segments_.end()) {
    return fail(ErrorKind::NotFound, "no segment contains offset {}", global_offset);
  }
  if (auto* seg = std::get_if<DataSegment>(&it->second)) {
    return seg->increment_invalid_record_count();
  }
  // A closed segment is opened only for this change and stays closed.
  auto& closed = std::get<ClosedDataSegment>(it->second);
  KV_ASSIGN(DataSegment seg, open_closed(start, closed));
  KV_TRY(seg.increment_invalid_record_count());
  closed.state.invalid_count = seg.invalid_count();
  return seg.close();
}

// ---- Flushing, closing, retention ----

Status SegmentSet::flush_all() { return segments_.flush_all(); }

Status SegmentSet::flush_segment(std::uint64_t start) { return segments_.flush_one(start); }

Status SegmentSet::close_all() {
  // On failure the segment stays open under its start: the index still
  // points into it and the statistics expect it there.
  return segments_.close_all([](std::uint64_t, DataSegment& seg) -> Result<ClosedDataSegment> {
    ClosedDataSegment closed = closed_form(seg);
    KV_TRY(seg.close());
    return closed;
  });
}

std::vector<SegmentStats> SegmentSet::reclaim_expired(std::int64_t threshold) {
  std::vector<SegmentStats> removed;
  for (auto it = segments_.begin(); it != segments_.end();) {
    const auto* closed = std::get_if<ClosedDataSegment>(&it->second);
    // A segment that never took a record has no newest timestamp and stays.
    const bool expired = closed != nullptr &&
                         closed->state.max_timestamp != std::numeric_limits<std::int64_t>::min() &&
                         closed->state.max_timestamp < threshold;
    if (!expired) {
      ++it;
      continue;
    }
    if (Status st = remove_file(closed->path); !st) {
      // Only a file that is gone already counts as removed. Anything else
      // keeps the segment, its statistics still counted: the file is found
      // again at the next open, and its records are still there.
      auto still = stat_path(closed->path);
      if (!still || still->has_value()) {
        log::warn(kLogTarget, "[retention] failed to delete {}: {} (keeping)",
                  closed->path.string(), st.error().to_string());
        ++it;
        continue;
      }
    }
    test_hook::pass(test_hook::Point::SegmentReclaimed);
    removed.push_back(collect_segment_stats(it->second));
    log::info(kLogTarget, "[retention] deleted data segment: {}", closed->path.string());
    it = segments_.erase(it);
  }
  return removed;
}

}  // namespace kelvaran
