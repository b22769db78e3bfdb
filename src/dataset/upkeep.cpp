// What keeps a dataset's files consistent and small, and what reports on
// them: flush, close, idle close, retention reclaim, inspect.
#include <limits>
#include <utility>
#include <variant>

#include "dataset/dataset.h"
#include "util/log.h"

namespace kelvaran {

namespace {

constexpr std::string_view kLogTarget = "kelvaran::dataset";
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Keeps the first error of a sequence of steps that all run.
void keep_first(Status& first, Status next) {
  if (first && !next) first = std::move(next);
}

}  // namespace

Status Dataset::flush_state_file() {
  if (state_.is_read_only() || state_.is_clean()) return state_.flush();
  if (!state_.is_mapped()) {
    return fail(ErrorKind::Mmap, "dataset state file is not mapped");
  }
  return state_.flush();
}

Status Dataset::flush_item(const DirtyItem& item) {
  if (const auto* data = std::get_if<DirtyDataSegment>(&item)) {
    return segments_.flush_segment(data->start);
  }
  if (const auto* index = std::get_if<DirtyIndexSegment>(&item)) {
    return index_.flush_segment(index->start_timestamp);
  }
  const auto& group = std::get<DirtyConsumerGroup>(item);
  if (!queue_inner_) return {};
  return queue_inner_->flush_group(group.name);
}

Status Dataset::flush_items(const std::vector<DirtyItem>& items) {
  Status first;
  for (const DirtyItem& item : items) {
    Status flushed = flush_item(item);
    if (flushed) continue;
    // Still unflushed: announce it again, so that a later flush retries it
    // rather than reporting success over it.
    if (dirty_queue_) dirty_queue_->push(key_, item);
    keep_first(first, std::move(flushed));
  }
  return first;
}

Status Dataset::flush() {
  // A closed dataset flushed everything at its close, and the queued items
  // of its key may be those of a dataset created since under the same key.
  if (read_only_ || closed_) return {};
  if (dirty_queue_) {
    const std::vector<DirtyItem> items = dirty_queue_->take_dataset(key_);
    Status first = flush_items(items);
    // The background flush may have taken this dataset's announcements and
    // not flushed them yet; without this the call would report success over
    // records still only in memory. Segments already flushed are clean and
    // cost nothing here.
    keep_first(first, segments_.flush_all());
    keep_first(first, index_.flush_all());
    // Likewise the consumer groups whose flush requests it holds.
    if (queue_inner_) keep_first(first, queue_inner_->flush_all());
    KV_TRY(first);
    touch();
    return {};
  }
  Status first = segments_.flush_all();
  keep_first(first, index_.flush_all());
  keep_first(first, flush_state_file());
  KV_TRY(first);
  if (queue_inner_) {
    if (Status q = queue_inner_->flush_all(); !q) {
      log::warn(kLogTarget, "[flush] queue state flush failed: {}", q.error().to_string());
    }
  }
  touch();
  return {};
}

Status Dataset::close_segments() {
  KV_TRY(flush());
  KV_TRY(segments_.close_all());
  return index_.close_all();
}

Status Dataset::refresh_timestamp_range() {
  const std::optional<TimestampRange> range = index_.timestamp_range();
  const std::int64_t min = range ? range->first : kI64Max;
  const std::int64_t max = range ? range->second : kI64Min;
  const auto& v = state_.values();
  if (v.min_timestamp == min && v.max_timestamp == max) return {};
  // The state file writes the new pair through (or, read-only, only keeps
  // it) and reports a missing view itself.
  return state_.set_min_max(min, max);
}

Result<std::uint64_t> Dataset::reclaim_expired() {
  if (retention_window_ == 0) return 0;
  note_change();
  if (retention_window_ > static_cast<std::uint64_t>(kI64Max)) {
    return fail_invalid("retention_window {} exceeds i64 range", retention_window_);
  }
  std::int64_t threshold = 0;
  if (meta_.timestamp_units_per_second != 0) {
    KV_ASSIGN(const std::optional<std::int64_t> t, retention_threshold_now());
    threshold = *t;
    KV_TRY(state_.advance_retention_floor(threshold));
  } else {
    KV_ASSIGN(const std::optional<std::int64_t> t, retention_threshold_now());
    if (!t) return 0;
    threshold = *t;
  }
  const MonoTime remembered = last_access_;
  KV_TRY(close_segments());
  const std::uint64_t index_removed = index_.reclaim_expired(threshold);
  const std::vector<SegmentStats> data_removed = segments_.reclaim_expired(threshold);
  for (const SegmentStats& s : data_removed) {
    if (s.start_offset < state_.stats_watermark()) KV_TRY(state_.subtract_segment_stats(s));
  }
  KV_TRY(refresh_timestamp_range());
  last_access_ = remembered;
  return index_removed + data_removed.size();
}

DatasetInspect Dataset::inspect() {
  DatasetInspect r;
  r.name = key_.name();
  r.dataset_type = key_.dataset_type();
  r.base_dir = shown_dir_.string();
  r.identifier = identifier_;
  r.data_segment_size = meta_.data_segment_size;
  r.index_segment_size = meta_.index_segment_size;
  r.initial_data_segment_size = meta_.initial_data_segment_size;
  r.initial_index_segment_size = meta_.initial_index_segment_size;
  r.retention_window = retention_window_;
  r.timestamp_units_per_second = meta_.timestamp_units_per_second;
  r.create_time = static_cast<std::int64_t>(meta_.create_time);
  r.compress_level = meta_.compress_level;
  r.compress_type = meta_.compress_type;
  r.index_continuous = meta_.index_continuous;
  r.enable_journal = meta_.enable_journal != 0;

  r.latest_written_timestamp = latest_written_;
  const auto& v = state_.values();
  r.total_record_count = v.total_record_count;
  r.total_data_size = v.total_data_size;
  r.total_uncompressed_size = v.total_uncompressed_size;
  r.total_invalid_record_count = v.total_invalid_record_count;
  // The greatest segment lies below the watermark, already in the totals,
  // once retention removed the latest span.
  const auto& data_entries = segments_.entries();
  if (!data_entries.empty() && data_entries.rbegin()->first >= state_.stats_watermark()) {
    const SegmentStats last = collect_segment_stats(data_entries.rbegin()->second);
    r.total_record_count += last.record_count;
    r.total_data_size += last.data_size;
    r.total_uncompressed_size += last.uncompressed_size;
    r.total_invalid_record_count += last.invalid_record_count;
  }

  const bool min_unset = v.min_timestamp == kI64Max;
  const bool max_unset = v.max_timestamp == kI64Min;
  std::optional<std::pair<std::int64_t, std::int64_t>> last_segment;
  if (!index_.segments().empty()) {
    const auto& [start, slot] = *index_.segments().rbegin();
    std::optional<std::int64_t> last;
    // An open segment counts by its mapped entries only; a closed one by
    // its remembered count and last entry.
    last = slot_last_timestamp(slot);
    if (last) last_segment.emplace(start, *last);
  }
  if (last_segment) {
    r.min_timestamp =
        min_unset ? last_segment->first : std::min(v.min_timestamp, last_segment->first);
    r.max_timestamp =
        max_unset ? last_segment->second : std::max(v.max_timestamp, last_segment->second);
  } else {
    if (!min_unset) r.min_timestamp = v.min_timestamp;
    if (!max_unset) r.max_timestamp = v.max_timestamp;
  }
  r.base_timestamp = index_.base_timestamp();

  for (const auto& [start, entry] : segments_.entries()) {
    if (std::holds_alternative<DataSegment>(entry)) ++r.open_data_segments;
  }
  r.data_segments = static_cast<std::uint32_t>(segments_.entries().size());
  r.open_index_segments = static_cast<std::uint32_t>(index_.open_segment_count());
  r.index_segments = static_cast<std::uint32_t>(index_.segments().size());
  r.pending_index_entries = 0;
  r.queue_consumer_groups = queue_inner_ ? queue_inner_->consumer_group_count() : 0;
  r.read_only = read_only_;
  r.has_block_cache = cache_ != nullptr;
  r.has_journal = journal_hook_ != nullptr;
  r.has_queue = queue_inner_ != nullptr;
  return r;
}

// ---- Handle operations ----

Status DatasetHandle::flush() {
  return with_open_dataset([&](Dataset& d) { return d.flush(); });
}

Status DatasetHandle::flush_items(const std::vector<DirtyItem>& items) {
  KV_ASSIGN(Guard g, lock());
  return g->flush_items(items);
}

Status DatasetHandle::close() {
  DataSetKey key;
  std::shared_ptr<DatasetCloseHook> hook;
  {
    KV_ASSIGN(Guard g, lock());
    Dataset& d = *g;
    if (!d.closed_) {
      d.note_change();
      if (BlockCache* cache = d.cache_in_use()) cache->remove_dataset(d.identifier_);
      if (d.read_only_) {
        KV_TRY(d.state_.close());
      } else {
        KV_TRY(d.close_queue());
        KV_TRY(d.close_segments());
        KV_TRY(d.state_.close());
      }
      d.closed_ = true;
    }
    key = d.key_;
    hook = d.close_hook_;
  }
  // The hook takes the store's open-dataset map lock: never under ours.
  if (hook) hook->on_close(key);
  return {};
}

Status DatasetHandle::close_idle() {
  KV_ASSIGN(Guard g, lock());
  g->note_change();
  return g->close_segments();
}

Result<std::uint64_t> DatasetHandle::reclaim_expired() {
  {
    KV_ASSIGN(Guard g, lock());
    if (g->read_only_) return fail_invalid("read-only dataset cannot reclaim expired segments");
  }
  return with_open_dataset([&](Dataset& d) { return d.reclaim_expired(); });
}

Result<DatasetInspect> DatasetHandle::inspect() {
  return with_open_dataset([&](Dataset& d) -> Result<DatasetInspect> { return d.inspect(); });
}

}  // namespace kelvaran
