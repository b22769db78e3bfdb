#include "dataset/cursor.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "dataset/dataset.h"
#include "segment/record.h"
#include "util/checked.h"

namespace kelvaran {

namespace {

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

}  // namespace

// ---- Dataset-side steps, each under the dataset's mutex ----

Status Dataset::next_entries_forward(std::int64_t start, std::int64_t end,
                                     std::optional<IndexPosition> hint, std::size_t max,
                                     std::vector<IndexHit>& out) {
  KV_TRY(check_open());
  if (end < start) return {};
  const std::size_t had = out.size();
  return steady_read([&] {
    out.resize(had);
    return index_.first_run_in_range(start, end, hint, max, out);
  });
}

Status Dataset::next_entries_backward(std::int64_t start, std::int64_t end,
                                      std::optional<IndexPosition> hint, std::size_t max,
                                      std::vector<IndexHit>& out) {
  KV_TRY(check_open());
  if (end < start) return {};
  const std::size_t had = out.size();
  return steady_read([&] {
    out.resize(had);
    return index_.last_run_in_range(start, end, hint, max, out);
  });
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
    if (!hit->entry.is_sentinel() && ++counted == n) return bound;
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
  const ChangeCount* changes = nullptr;
  KV_ASSIGN(const std::optional<std::int64_t> threshold, with_open_dataset([&](Dataset& d) {
              changes = &d.change_count_;
              return d.retention_threshold_now();
            }));
  if (threshold && *threshold > start) start = *threshold;
  return QueryCursor(*this, changes, start, end);
}

QueryCursor::QueryCursor(DatasetHandle dataset, const ChangeCount* changes, std::int64_t start,
                         std::int64_t end)
    : dataset_(std::move(dataset)),
      changes_(changes),
      start_(start),
      end_(end),
      exhausted_(end < start) {}

QueryCursor& QueryCursor::skip(std::uint64_t count) {
  hint_.reset();
  block_.hot = HotBlock();
  drop_ahead();
  std::uint64_t& pending = reversed_ ? back_skip_ : front_skip_;
  pending = saturating_add(pending, count);
  return *this;
}

QueryCursor& QueryCursor::reverse() {
  hint_.reset();
  block_.hot = HotBlock();
  drop_ahead();
  reversed_ = !reversed_;
  // A block decoded ahead lies the other way.
  block_.ahead.clear();
  block_.backward = reversed_;
  return *this;
}

void QueryCursor::put_back(std::int64_t timestamp) {
  // Between the bound the step started from and `timestamp` lay only
  // entries that read nothing (fillers, deleted or skipped ones), so a walk
  // from `timestamp` finds the same record first; it reads it anew.
  hint_.reset();
  drop_ahead();
  if (reversed_) {
    end_ = timestamp;
  } else {
    start_ = timestamp;
  }
  exhausted_ = false;
}

bool QueryCursor::unchanged_since(std::uint64_t change) const {
  return changes_->load() == change && !dataset_.shared_->mutex.poisoned();
}

void QueryCursor::resume_after(std::int64_t timestamp) {
  // The bounds a step leaves after serving `timestamp`; the walk from them
  // reads anew whatever changed since.
  hint_.reset();
  drop_ahead();
  if (reversed_) {
    exhausted_ = timestamp == kI64Min;
    if (!exhausted_) end_ = timestamp - 1;
  } else {
    exhausted_ = timestamp == kI64Max;
    if (!exhausted_) start_ = timestamp + 1;
  }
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
  // Without a window there is no threshold; this spares the step the
  // threshold's result.
  if (d.retention_window() == 0) return {};
  // A reclaim between two steps may have removed what lies below the
  // threshold (its data segments first): the walk never goes there.
  KV_ASSIGN(const std::optional<std::int64_t> threshold, d.retention_threshold_now());
  if (threshold && *threshold > start_) {
    start_ = *threshold;
    hint_.reset();
    drop_ahead();
    if (end_ < start_) exhausted_ = true;
  }
  return {};
}

namespace {

// A run read ahead holds at most this many items, and this many bytes of
// record data once it holds one; a fill walks at most kMaxAheadWalk entries
// before it lets writers in.
constexpr std::size_t kMaxAheadItems = 256;
constexpr std::uint64_t kMaxAheadBytes = 1u << 20;
constexpr std::size_t kMaxAheadWalk = 4096;

std::uint64_t ahead_bytes(const Record& r) { return sizeof(Record) + r.data.size(); }
std::uint64_t ahead_bytes(const RecordLength&) { return sizeof(RecordLength); }

template <class Item>
constexpr auto kind_of() {
  if constexpr (std::is_same_v<Item, Record>) return 1;
  if constexpr (std::is_same_v<Item, RecordLength>) return 2;
  if constexpr (std::is_same_v<Item, IndexHit>) return 3;
}

}  // namespace

template <>
std::vector<Record>& QueryCursor::ahead_items<Record>() {
  return ahead_records_;
}
template <>
std::vector<RecordLength>& QueryCursor::ahead_items<RecordLength>() {
  return ahead_lengths_;
}
template <>
std::vector<IndexHit>& QueryCursor::ahead_items<IndexHit>() {
  return ahead_hits_;
}

template <class Item>
QueryCursor::AheadMark QueryCursor::mark_at(std::size_t i) const {
  if constexpr (std::is_same_v<Item, IndexHit>) {
    return AheadMark{ahead_hits_[i].entry.timestamp, ahead_hits_[i].at};
  } else {
    return ahead_marks_[i];
  }
}

void QueryCursor::drop_ahead() {
  // A pin kept between steps is only known right while nothing changed.
  block_.release_pin();
  ahead_kind_ = AheadKind::None;
  ahead_marks_.clear();
  ahead_records_.clear();
  ahead_lengths_.clear();
  ahead_hits_.clear();
  ahead_next_ = 0;
  ahead_batch_ = 1;
}

Status QueryCursor::fail_fill(Error error) {
  start_ = fetch_start_;
  end_ = fetch_end_;
  hint_ = fetch_hint_;
  if (fetch_done_) exhausted_ = true;
  drop_ahead();
  return fail(std::move(error));
}

namespace {

// Moves a read-ahead walk's bounds past the entry at `ts`; `done` once the
// walk can go no further that way.
void pass_bound(bool reversed, std::int64_t ts, std::int64_t& start, std::int64_t& end,
                bool& done) {
  if (reversed) {
    if (ts == kI64Min) {
      done = true;
    } else {
      end = ts - 1;
    }
  } else if (ts == kI64Max) {
    done = true;
  } else {
    start = ts + 1;
  }
}

}  // namespace

template <class Item, class Read>
Status QueryCursor::fill_ahead(Dataset& d, Read read) {
  constexpr auto kind = static_cast<AheadKind>(kind_of<Item>());
  std::vector<Item>& items = ahead_items<Item>();
  if (ahead_kind_ != kind) {
    drop_ahead();
    ahead_kind_ = kind;
    fetch_start_ = start_;
    fetch_end_ = end_;
    fetch_hint_ = hint_;
    fetch_done_ = false;
  }
  ahead_change_ = d.change_count();
  ahead_marks_.clear();
  items.clear();
  ahead_next_ = 0;
  const std::size_t batch = ahead_batch_;
  ahead_batch_ = std::min(batch * 2, kMaxAheadItems);
  if constexpr (std::is_same_v<Item, IndexHit>) {
    return fill_ahead_hits(d, batch);
  } else {
    std::uint64_t bytes = 0;
    std::size_t walked = 0;
    // Hits fetched from the index in runs; those a stop leaves unread are
    // fetched again from the walk's position by the next fill.
    std::vector<IndexHit>& run = ahead_run_;
    run.clear();
    std::size_t run_next = 0;
    while (!fetch_done_ && items.size() < batch && bytes < kMaxAheadBytes &&
           walked < kMaxAheadWalk) {
      if (run_next == run.size()) {
        run.clear();
        run_next = 0;
        const std::size_t want = std::min(batch - items.size(), kMaxAheadWalk - walked);
        Status fetched = fetch_entries(d, want, run);
        if (!fetched) {
          if (items.empty()) return fail_fill(std::move(fetched).error());
          break;  // met again, as the step's own, once the run is served
        }
        if (run.empty()) {
          fetch_done_ = true;
          break;
        }
      }
      const std::int64_t saved_start = fetch_start_;
      const std::int64_t saved_end = fetch_end_;
      const std::optional<IndexPosition> saved_hint = fetch_hint_;
      ++walked;
      const IndexHit& h = run[run_next++];
      fetch_hint_ = h.at;
      const std::int64_t ts = h.entry.timestamp;
      pass_bound(reversed_, ts, fetch_start_, fetch_end_, fetch_done_);
      Result<std::optional<Item>> item = read(d, h.entry);
      if (!item) {
        if (items.empty()) return fail_fill(std::move(item).error());
        fetch_start_ = saved_start;
        fetch_end_ = saved_end;
        fetch_hint_ = saved_hint;
        fetch_done_ = false;
        break;
      }
      if (*item) {
        bytes += ahead_bytes(**item);
        ahead_marks_.push_back(AheadMark{ts, h.at});
        items.push_back(std::move(**item));
      }
    }
    block_.release_pin();
    // The reads happened here; serving them later touches nothing.
    if (!items.empty()) d.note_read();
    return {};
  }
}

Status QueryCursor::fetch_entries(Dataset& d, std::size_t want, std::vector<IndexHit>& out) {
  return reversed_ ? d.next_entries_backward(fetch_start_, fetch_end_, fetch_hint_, want, out)
                   : d.next_entries_forward(fetch_start_, fetch_end_, fetch_hint_, want, out);
}

Status QueryCursor::fill_ahead_hits(Dataset& d, std::size_t batch) {
  // Entries read no block, so nothing here fails but the index walk, and
  // the items never reach kMaxAheadBytes.
  static_assert(kMaxAheadItems * sizeof(IndexHit) < kMaxAheadBytes);
  std::vector<IndexHit>& hits = ahead_hits_;
  std::size_t walked = 0;
  while (!fetch_done_ && hits.size() < batch && walked < kMaxAheadWalk) {
    const std::size_t had = hits.size();
    const std::size_t want = std::min(batch - had, kMaxAheadWalk - walked);
    Status fetched = fetch_entries(d, want, hits);
    if (!fetched) {
      if (hits.empty()) return fail_fill(std::move(fetched).error());
      break;  // met again, as the step's own, once the run is served
    }
    if (hits.size() == had) {
      fetch_done_ = true;
      break;
    }
    walked += hits.size() - had;
    fetch_hint_ = hits.back().at;
    pass_bound(reversed_, hits.back().entry.timestamp, fetch_start_, fetch_end_, fetch_done_);
    // Fillers and deleted entries read nothing: the walk passes them as
    // steps that read nothing would.
    hits.erase(std::remove_if(hits.begin() + static_cast<std::ptrdiff_t>(had), hits.end(),
                              [](const IndexHit& h) { return h.entry.is_sentinel(); }),
               hits.end());
  }
  // The pin their serving took stays for the next ones.
  if (!hits.empty()) d.note_read();
  return {};
}

void QueryCursor::pass_mark(const AheadMark& mark) {
  hint_ = mark.at;
  pass_bound(reversed_, mark.timestamp, start_, end_, exhausted_);
}

bool QueryCursor::has_ahead_to_serve(AheadKind kind, std::size_t count, std::size_t max) const {
  return ahead_kind_ == kind && ahead_next_ != count && !exhausted_ && front_skip_ == 0 &&
         back_skip_ == 0 && max != 0;
}

bool QueryCursor::may_serve_ahead(Dataset& d) const {
  return !d.closed() && !d.read_only() && d.retention_window() == 0 &&
         d.change_count() == ahead_change_;
}

template <class Item, class Read, class Serve>
Result<std::optional<Item>> QueryCursor::next_item(Read read, Serve serve) {
  constexpr auto kind = static_cast<AheadKind>(kind_of<Item>());
  std::vector<Item>& items = ahead_items<Item>();
  while (true) {
    if (exhausted_) {
      front_skip_ = 0;
      back_skip_ = 0;
      return std::nullopt;
    }
    if (front_skip_ > 0 || back_skip_ > 0) KV_TRY(apply_skips());
    if (end_ < start_) exhausted_ = true;
    if (exhausted_) return std::nullopt;

    // One pass under the dataset's lock ends the step (`done`, with the
    // item or nothing) or asks for another pass.
    struct Pass {
      bool done = false;
      std::optional<Item> item;
    };
    KV_ASSIGN(Pass pass, dataset_.with_dataset([&](Dataset& d) -> Result<Pass> {
      KV_TRY(clamp_to_threshold(d));
      if (exhausted_) return Pass{true, std::nullopt};
      if (ahead_kind_ != kind || d.change_count() != ahead_change_) drop_ahead();
      if (ahead_next_ == items.size()) {
        if (ahead_kind_ == kind && fetch_done_) {
          exhausted_ = true;
          return Pass{true, std::nullopt};
        }
        KV_TRY(fill_ahead<Item>(d, read));
        if (ahead_next_ == items.size()) {
          // Only entries without items (fillers, deleted ones): the bounds
          // pass them as steps that read nothing would; writers get in
          // before the walk goes on.
          start_ = fetch_start_;
          end_ = fetch_end_;
          hint_ = fetch_hint_;
          if (fetch_done_) exhausted_ = true;
          return Pass{};
        }
      }

      const AheadMark mark = mark_at<Item>(ahead_next_);
      Result<bool> served = serve(d, items[ahead_next_]);
      if (!served && is_record_sink_refused(served.error())) {
        return fail(std::move(served).error());
      }
      Item item = std::move(items[ahead_next_]);
      ++ahead_next_;
      pass_mark(mark);
      if (!served) {
        drop_ahead();
        return fail(std::move(served).error());
      }
      // Read-only, the entry may have been deleted since it was taken: it
      // is passed as one that reads nothing.
      if (!*served) return Pass{};
      return Pass{true, std::move(item)};
    }));
    if (pass.done) return std::move(pass.item);
  }
}

namespace {

struct NothingToServe {
  template <class Item>
  Result<bool> operator()(Dataset&, const Item&) const {
    return true;
  }
};

}  // namespace

Result<std::optional<Record>> QueryCursor::next_record() {
  return next_item<Record>(
      [this](Dataset& d, const IndexEntry& e) { return d.read_walk_record(e, block_); },
      NothingToServe());
}

Result<bool> QueryCursor::next_record_into(RecordSink sink) {
  KV_ASSIGN(const std::optional<IndexHit> served,
            next_item<IndexHit>(
                // Unused: the fill takes the hits themselves (fill_ahead_hits).
                NothingToServe(), [this, sink](Dataset& d, const IndexHit& h) -> Result<bool> {
                  // The block stays pinned for the steps that follow while
                  // the change count holds (drop_ahead lets it go).
                  const Result<bool> read = d.read_walk_record_into(h.entry, block_, sink);
                  if (!read) {
                    block_.release_pin();
                    return fail(read.error());
                  }
                  if (*read) d.note_read();
                  return *read;
                }));
  return served.has_value();
}

Result<std::optional<RecordLength>> QueryCursor::next_length() {
  return next_item<RecordLength>(
      [this](Dataset& d, const IndexEntry& e) -> Result<std::optional<RecordLength>> {
        KV_ASSIGN(const std::optional<std::uint32_t> length, d.read_walk_length(e, block_));
        if (!length) return std::nullopt;
        return RecordLength{e.timestamp, *length};
      },
      NothingToServe());
}

template <class Item, class Serve>
std::size_t QueryCursor::serve_ahead(std::size_t max, Serve serve, std::uint64_t& change) {
  constexpr auto kind = static_cast<AheadKind>(kind_of<Item>());
  std::vector<Item>& items = ahead_items<Item>();
  if (!has_ahead_to_serve(kind, items.size(), max)) return 0;
  const Result<std::size_t> served = dataset_.with_dataset([&](Dataset& d) -> Result<std::size_t> {
    if (!may_serve_ahead(d)) return 0;
    change = ahead_change_;
    std::size_t n = 0;
    while (n < max && !exhausted_ && ahead_next_ < items.size()) {
      if (!serve(d, items[ahead_next_])) break;
      ++ahead_next_;
      pass_mark(mark_at<Item>(ahead_next_ - 1));
      ++n;
    }
    if (n > 0) d.note_read();
    return n;
  });
  return served ? *served : 0;
}

std::size_t QueryCursor::serve_ahead_records_into(std::size_t max, std::uint64_t max_bytes,
                                                  RecordSink sink, std::uint64_t& change) {
  if (!has_ahead_to_serve(AheadKind::Hits, ahead_hits_.size(), max)) return 0;
  const Result<std::size_t> served = dataset_.with_dataset([&](Dataset& d) -> Result<std::size_t> {
    if (!may_serve_ahead(d)) return 0;
    change = ahead_change_;
    std::uint64_t bytes = 0;
    auto counted = [&](std::int64_t timestamp, std::size_t length) {
      bytes += length;
      return sink(timestamp, length);
    };
    const std::size_t first = ahead_next_;
    const std::size_t end = first + std::min(max, ahead_hits_.size() - first);
    std::size_t at = first;
    for (; at < end && bytes < max_bytes; ++at) {
      // Only real entries are read ahead for records (fill_ahead_hits), and
      // only for a writable dataset: most lie in the block pinned for the
      // one before, which read_walk_record_into would find first too.
      const IndexEntry& e = ahead_hits_[at].entry;
      if (block_.pinned && block_.pinned_offset == e.location.block_offset) [[likely]] {
        if (!copy_record_from_payload(*block_.pinned, e.location.in_block, counted)) {
          block_.release_pin();
          break;
        }
        continue;
      }
      const Result<bool> read = d.read_walk_record_into(e, block_, counted);
      if (!read) block_.release_pin();
      if (!read.has_value() || !*read) break;
    }
    if (at == first) return 0;
    // Timestamps strictly follow each other in serving order, so only the
    // last item served can be one past which the range ends.
    ahead_next_ = at;
    pass_mark(mark_at<IndexHit>(at - 1));
    d.note_read();
    return at - first;
  });
  return served ? *served : 0;
}

std::size_t QueryCursor::serve_ahead_lengths(std::size_t max, std::vector<RecordLength>& out,
                                             std::uint64_t& change) {
  return serve_ahead<RecordLength>(
      max,
      [&](Dataset&, const RecordLength& l) {
        // Nothing may throw under the mutex: `out` takes what its room holds.
        if (out.size() == out.capacity()) return false;
        out.push_back(l);
        return true;
      },
      change);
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

Result<std::uint64_t> QueryCursor::collect_into(std::uint64_t limit, RecordSink sink) {
  std::uint64_t count = 0;
  while (count < limit) {
    KV_ASSIGN(const bool got, next_record_into(sink));
    if (!got) break;
    ++count;
  }
  return count;
}

Result<std::uint64_t> QueryCursor::collect_all_records_into(RecordSink sink) && {
  return collect_into(std::numeric_limits<std::uint64_t>::max(), sink);
}
Result<std::uint64_t> QueryCursor::collect_take_records_into(std::uint64_t count,
                                                             RecordSink sink) && {
  return collect_into(count, sink);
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
