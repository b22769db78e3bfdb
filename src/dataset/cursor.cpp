#include "dataset/cursor.h"

#include <limits>
#include <utility>

#include "util/checked.h"

namespace kelvaran {

namespace {

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

bool is_real(const IndexEntry& e) {
  return e.location.block_offset != std::numeric_limits<std::uint64_t>::max() ||
         e.location.in_block != std::numeric_limits<std::uint16_t>::max();
}

}  // namespace

// ---- Dataset-side steps, each under the dataset's mutex ----

Result<std::optional<IndexHit>> Dataset::next_entry_forward(std::int64_t start, std::int64_t end,
                                                            std::optional<IndexPosition> hint) {
  KV_TRY(check_open());
  if (end < start) return std::nullopt;
  return index_.first_in_range(start, end, hint);
}

Result<std::optional<IndexHit>> Dataset::next_entry_backward(std::int64_t start, std::int64_t end,
                                                             std::optional<IndexPosition> hint) {
  KV_TRY(check_open());
  if (end < start) return std::nullopt;
  return index_.last_in_range(start, end, hint);
}

// Passes over n real entries from one end of [start, end]; returns the new
// bound on that side, nothing when the range runs out first.
Result<std::optional<std::int64_t>> Dataset::skip_entries(std::int64_t start, std::int64_t end,
                                                          std::uint64_t n, bool backward) {
  KV_TRY(check_open());
  if (end < start) return std::nullopt;
  std::optional<IndexPosition> hint;
  std::uint64_t counted = 0;
  while (true) {
    KV_ASSIGN(const std::optional<IndexHit> hit, backward
                                                     ? index_.last_in_range(start, end, hint)
                                                     : index_.first_in_range(start, end, hint));
    if (!hit) return std::nullopt;
    hint = hit->at;
    const std::int64_t ts = hit->entry.timestamp;
    if (ts == (backward ? kI64Min : kI64Max)) return std::nullopt;
    std::int64_t& bound = backward ? end : start;
    bound = backward ? ts - 1 : ts + 1;
    if (is_real(hit->entry) && ++counted == n) return bound;
  }
}

Result<std::optional<std::int64_t>> Dataset::skip_forward(std::int64_t start, std::int64_t end,
                                                          std::uint64_t n) {
  return skip_entries(start, end, n, /*backward=*/false);
}

Result<std::optional<std::int64_t>> Dataset::skip_backward(std::int64_t start, std::int64_t end,
                                                           std::uint64_t n) {
  return skip_entries(start, end, n, /*backward=*/true);
}

// ---- The cursor ----

Result<QueryCursor> DatasetHandle::query(std::int64_t start, std::int64_t end) {
  KV_ASSIGN(Guard g, lock_open());
  KV_ASSIGN(const std::optional<std::int64_t> threshold, g->retention_threshold_now());
  if (threshold && *threshold > start) start = *threshold;
  return QueryCursor(*this, start, end);
}

QueryCursor::QueryCursor(DatasetHandle dataset, std::int64_t start, std::int64_t end)
    : dataset_(std::move(dataset)), start_(start), end_(end), exhausted_(end < start) {}

QueryCursor& QueryCursor::skip(std::uint64_t count) {
  hint_.reset();
  block_.hot = HotBlock();
  std::uint64_t& pending = reversed_ ? back_skip_ : front_skip_;
  pending = saturating_add(pending, count);
  return *this;
}

QueryCursor& QueryCursor::reverse() {
  hint_.reset();
  block_.hot = HotBlock();
  reversed_ = !reversed_;
  return *this;
}

Status QueryCursor::apply_skips() {
  if (front_skip_ > 0) {
    const std::uint64_t n = std::exchange(front_skip_, 0);
    KV_ASSIGN(auto g, dataset_.lock());
    KV_TRY(clamp_to_threshold(*g));
    if (exhausted_) return {};
    KV_ASSIGN(const std::optional<std::int64_t> start, g->skip_forward(start_, end_, n));
    if (!start) {
      exhausted_ = true;
      back_skip_ = 0;
      return {};
    }
    start_ = *start;
    hint_.reset();
  }
  if (back_skip_ > 0) {
    const std::uint64_t n = std::exchange(back_skip_, 0);
    KV_ASSIGN(auto g, dataset_.lock());
    KV_TRY(clamp_to_threshold(*g));
    if (exhausted_) return {};
    KV_ASSIGN(const std::optional<std::int64_t> end, g->skip_backward(start_, end_, n));
    if (!end) {
      exhausted_ = true;
      return {};
    }
    end_ = *end;
    hint_.reset();
  }
  return {};
}

Status QueryCursor::clamp_to_threshold(Dataset& d) {
  KV_TRY(d.check_open());
  // A reclaim between two steps may have removed what lies below the
  // threshold (its data segments first): the walk never goes there.
  KV_ASSIGN(const std::optional<std::int64_t> threshold, d.retention_threshold_now());
  if (threshold && *threshold > start_) {
    start_ = *threshold;
    hint_.reset();
    if (end_ < start_) exhausted_ = true;
  }
  return {};
}

Result<std::optional<IndexEntry>> QueryCursor::advance() {
  if (exhausted_) {
    front_skip_ = 0;
    back_skip_ = 0;
    return std::nullopt;
  }
  KV_TRY(apply_skips());
  if (end_ < start_) exhausted_ = true;
  if (exhausted_) return std::nullopt;

  KV_ASSIGN(auto g, dataset_.lock());
  KV_TRY(clamp_to_threshold(*g));
  if (exhausted_) return std::nullopt;
  KV_ASSIGN(const std::optional<IndexHit> hit, reversed_
                                                   ? g->next_entry_backward(start_, end_, hint_)
                                                   : g->next_entry_forward(start_, end_, hint_));
  if (!hit) {
    exhausted_ = true;
    return std::nullopt;
  }
  hint_ = hit->at;
  const std::int64_t ts = hit->entry.timestamp;
  if (reversed_) {
    if (ts == kI64Min) {
      exhausted_ = true;
    } else {
      end_ = ts - 1;
    }
  } else if (ts == kI64Max) {
    exhausted_ = true;
  } else {
    start_ = ts + 1;
  }
  return hit->entry;
}

template <class Item, class Read>
Result<std::optional<Item>> QueryCursor::next_item(Read read) {
  while (true) {
    KV_ASSIGN(const std::optional<IndexEntry> entry, advance());
    if (!entry) return std::nullopt;
    KV_ASSIGN(auto g, dataset_.lock());
    // A close between the two steps must not map its files again.
    KV_TRY(g->check_open());
    KV_ASSIGN(std::optional<Item> item, read(*g, *entry));
    if (item) return item;
  }
}

Result<std::optional<Record>> QueryCursor::next_record() {
  return next_item<Record>(
      [this](Dataset& d, const IndexEntry& e) { return d.read_walk_record(e, block_); });
}

Result<std::optional<RecordLength>> QueryCursor::next_length() {
  return next_item<RecordLength>(
      [this](Dataset& d, const IndexEntry& e) -> Result<std::optional<RecordLength>> {
        KV_ASSIGN(const std::optional<std::uint32_t> length, d.read_walk_length(e, block_));
        if (!length) return std::nullopt;
        return RecordLength{e.timestamp, *length};
      });
}

template <class Item>
Result<std::vector<Item>> QueryCursor::collect(std::uint64_t limit) {
  std::vector<Item> out;
  while (out.size() < limit) {
    std::optional<Item> item;
    if constexpr (std::is_same_v<Item, Record>) {
      KV_ASSIGN(item, next_record());
    } else {
      KV_ASSIGN(item, next_length());
    }
    if (!item) break;
    out.push_back(std::move(*item));
  }
  return out;
}

Result<std::vector<Record>> QueryCursor::collect_all_records() && {
  return collect<Record>(std::numeric_limits<std::uint64_t>::max());
}
Result<std::vector<Record>> QueryCursor::collect_take_records(std::uint64_t count) && {
  return collect<Record>(count);
}
Result<std::vector<RecordLength>> QueryCursor::collect_all_lengths() && {
  return collect<RecordLength>(std::numeric_limits<std::uint64_t>::max());
}
Result<std::vector<RecordLength>> QueryCursor::collect_take_lengths(std::uint64_t count) && {
  return collect<RecordLength>(count);
}

}  // namespace kelvaran
