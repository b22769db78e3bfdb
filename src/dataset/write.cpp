// Every change of a dataset's records: writes (correction in place, rewrite
// of an older timestamp, new record), appends and deletes, with the
// retention check, cache invalidation, queue wake-up and journal hook each
// one needs.
#include <limits>
#include <optional>
#include <utility>

#include "dataset/dataset.h"
#include "util/checked.h"

namespace kelvaran {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

Status check_data_len(ByteSpan data) {
  if (data.size() > kMaxRecordDataLen) return fail_invalid("record data_len exceeds 4MiB limit");
  return {};
}

}  // namespace

Result<std::optional<std::int64_t>> Dataset::retention_threshold_now() {
  if (retention_window_ == 0) return std::nullopt;
  return retention_threshold(RetentionInputs{.window = retention_window_,
                                             .units_per_second = meta_.timestamp_units_per_second,
                                             .retention_floor = state_.retention_floor(),
                                             .latest_written = latest_written_});
}

Status Dataset::check_write_retention(std::int64_t timestamp) {
  KV_ASSIGN(const std::optional<std::int64_t> threshold, retention_threshold_now());
  if (threshold && timestamp < *threshold) {
    return fail(ErrorKind::Expired, "timestamp {} is older than retention threshold {}", timestamp,
                *threshold);
  }
  return {};
}

void Dataset::drop_cached_block(RecordLocation at) {
  if (at.is_sentinel()) return;
  if (BlockCache* cache = cache_in_use()) cache->remove(block_key_of(at.block_offset));
}

Status Dataset::count_invalid(std::uint64_t offset) {
  KV_TRY(segments_.increment_invalid_record_count(offset));
  // Segments at or above the watermark reach the totals when they are
  // rolled over, with their own invalid counts.
  if (segment_start_of(offset) < state_.stats_watermark()) {
    KV_TRY(state_.increment_invalid_record_count());
  }
  return {};
}

Status Dataset::open_segment_to_count(std::int64_t ts) {
  KV_ASSIGN(const std::optional<IndexEntry> entry, index_.lookup(ts));
  // No entry or a filler: nothing will be counted, and the index change
  // reports what is wrong.
  if (!entry || entry->is_sentinel()) return {};
  const std::uint64_t start = segment_start_of(entry->location.block_offset);
  // A missing segment is left for the count to report: refused here, the
  // entry that points into it could never be deleted.
  if (!segments_.entries().contains(start)) return {};
  KV_TRY(segments_.get_or_open(start));
  return {};
}

Result<WriteOutcome> Dataset::write_record(std::int64_t ts, ByteSpan data) {
  // Counted before anything can fail: a failed write may still have changed
  // an entry or a block.
  note_change();
  KV_TRY(check_data_len(data));
  // Without a window there is no threshold, and nothing to compute per record.
  if (retention_window_ != 0) KV_TRY(check_write_retention(ts));

  if (latest_written_ && ts == *latest_written_) {
    KV_ASSIGN(const std::optional<IndexEntry> entry, index_.lookup(ts));
    if (!entry) {
      return fail(ErrorKind::NotFound, "no index entry for correction timestamp {}", ts);
    }
    const RecordLocation at = entry->location;
    // Only the last record of the open block of the latest segment can be
    // corrected; anything else is written anew below.
    if (segments_.correction_write(at.block_offset, at.in_block, data)) {
      drop_cached_block(at);
      touch();
      return WriteOutcome{entry->timestamp, at.block_offset, at.in_block, WriteKind::Corrected};
    }
  }

  if (latest_written_ && ts <= *latest_written_) {
    KV_TRY(open_segment_to_count(ts));
    const MonoTime now = mono_coarse_now();
    KV_ASSIGN(const SegmentWrite written,
              segments_.write_record(ts, data, &state_, cache_in_use(), now));
    const RecordLocation at = written.global();
    // On failure the new copy stays unreferenced in its segment.
    KV_ASSIGN(const IndexEntry previous, index_.write_out_of_order(ts, at, &state_));
    if (!previous.is_sentinel()) {
      drop_cached_block(previous.location);
      KV_TRY(count_invalid(previous.location.block_offset));
    }
    touch(now);
    return WriteOutcome{ts, at.block_offset, at.in_block, WriteKind::Rewritten};
  }

  // One reading of the clock stamps the segment and the dataset.
  const MonoTime now = mono_coarse_now();
  // Read in place, not copied out: the copy's wide load would wait on the
  // narrow stores that just wrote the result.
  Result<SegmentWrite> written = segments_.write_record(ts, data, &state_, cache_in_use(), now);
  if (!written) return fail(std::move(written).error());
  const RecordLocation at = written->global();
  if (index_.is_continuous()) {
    KV_TRY(index_.append_with_fill(latest_written_, ts, at, &state_));
  } else {
    KV_TRY(index_.append(ts, at, &state_));
  }
  latest_written_ = ts;
  touch(now);
  if (queue_notify_) {
    // Pollers are woken here; the callbacks run once the dataset is
    // unlocked, so that one calling back into it does not deadlock.
    if (queue_notify_->notify_all()) {
      held_wakes_.hold(queue_notify_, HeldWakeUps::Due::Callbacks);
    }
  }
  return WriteOutcome{ts, at.block_offset, at.in_block, WriteKind::NewRecord};
}

Status Dataset::write(std::int64_t timestamp, ByteSpan data) {
  if (read_only_) return fail_invalid("read-only dataset cannot be written");
  // Read in place, as in write_record.
  Result<WriteOutcome> outcome = write_record(timestamp, data);
  if (!outcome) return fail(std::move(outcome).error());
  if (journal_hook_) KV_TRY(journal_hook_->on_write(identifier_, outcome->entry()));
  return {};
}

Status Dataset::append(std::int64_t ts, ByteSpan data) {
  if (read_only_) return fail_invalid("read-only dataset cannot be appended");
  note_change();
  KV_TRY(check_data_len(data));
  KV_TRY(check_write_retention(ts));
  if (latest_written_ && ts < *latest_written_) {
    return fail_invalid("append timestamp is older than latest_written_timestamp");
  }
  if (data.empty()) return {};
  const auto appended = static_cast<std::uint32_t>(data.size());

  if (!latest_written_ || ts > *latest_written_) {
    KV_ASSIGN(const WriteOutcome outcome, write_record(ts, data));
    if (journal_hook_) KV_TRY(journal_hook_->on_append(identifier_, outcome.entry(), 0, appended));
    return {};
  }

  KV_ASSIGN(const std::optional<IndexEntry> entry, index_.lookup(ts));
  if (!entry) {
    return fail(ErrorKind::NotFound, "no index entry for append timestamp {}", ts);
  }
  if (entry->is_sentinel()) {
    return fail(ErrorKind::NotFound, "latest index entry at timestamp {} is deleted", ts);
  }
  const RecordLocation at = entry->location;
  KV_ASSIGN(const std::uint32_t previous,
            segments_.append_to_record(at.block_offset, at.in_block, data));
  touch();
  if (journal_hook_) {
    KV_TRY(journal_hook_->on_append(identifier_, index_info(ts, at), previous, appended));
  }
  return {};
}

Status Dataset::delete_record(std::int64_t ts) {
  if (read_only_) return fail_invalid("read-only dataset cannot be deleted");
  note_change();
  if (!latest_written_) {
    return fail(ErrorKind::NotFound, "no entry to delete at timestamp {} (dataset is empty)", ts);
  }
  KV_TRY(check_write_retention(ts));
  KV_TRY(open_segment_to_count(ts));
  KV_ASSIGN(const RecordLocation old, index_.delete_entry(ts));
  drop_cached_block(old);
  KV_TRY(count_invalid(old.block_offset));
  touch();
  if (journal_hook_) KV_TRY(journal_hook_->on_delete(identifier_, index_info(ts, old)));
  return {};
}

// ---- Handle operations ----

template <class Op>
auto DatasetHandle::write_op(Op op) -> decltype(op(std::declval<Dataset&>())) {
  // The journal consumers' wake-ups of the change wait for the unlock. Only
  // a journaled dataset's change makes any, and only the callbacks run below
  // can make others (their own journal appends, held until they are all
  // done), so a write that has neither opens no scope and takes no
  // thread-local.
  std::optional<JournalWakeScope> journal_wakes;
  std::optional<HeldWakeUps> wakes;
  auto result = with_open_dataset([&](Dataset& d) {
    if (d.journal_hook_) journal_wakes.emplace();
    auto r = op(d);
    if (!d.held_wakes_.empty()) wakes.emplace(d.take_held_wakes());
    return r;
  });
  // After the unlock, on this thread, before the write returns: the
  // dataset queue's callbacks, then the journal queue's wake-ups.
  if (wakes) {
    if (!journal_wakes) journal_wakes.emplace();
    wakes->run();
  }
  if (journal_wakes) journal_wakes->signal();
  return result;
}

Status DatasetHandle::write(std::int64_t timestamp, ByteSpan data) {
  return write_op([&](Dataset& d) { return d.write(timestamp, data); });
}

Status DatasetHandle::write_now(ByteSpan data) {
  return write_op([&](Dataset& d) -> Status {
    KV_ASSIGN(const std::int64_t now, wall_clock_timestamp(d.meta().timestamp_units_per_second));
    return d.write(now, data);
  });
}

Status DatasetHandle::append(std::int64_t timestamp, ByteSpan data) {
  return write_op([&](Dataset& d) { return d.append(timestamp, data); });
}

Status DatasetHandle::append_now(ByteSpan data) {
  return write_op([&](Dataset& d) -> Status {
    KV_ASSIGN(const std::int64_t now, wall_clock_timestamp(d.meta().timestamp_units_per_second));
    return d.append(now, data);
  });
}

Result<std::int64_t> DatasetHandle::write_next(ByteSpan data) {
  return write_op([&](Dataset& d) -> Result<std::int64_t> {
    const std::optional<std::int64_t> latest = d.latest_written();
    // Writing at i64::MAX again would silently overwrite the latest record
    // instead of adding one.
    if (latest && *latest == kI64Max) {
      return fail_invalid("no timestamp after the latest written timestamp {}", kI64Max);
    }
    const std::int64_t next = latest ? *latest + 1 : 1;
    KV_TRY(d.write(next, data));
    return next;
  });
}

Status DatasetHandle::delete_record(std::int64_t timestamp) {
  return write_op([&](Dataset& d) { return d.delete_record(timestamp); });
}

}  // namespace kelvaran
