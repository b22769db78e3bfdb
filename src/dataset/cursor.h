// The lazy range reader behind the query iterators. Each step locks the
// dataset, finds the next index entry in the current direction and reads
// that entry's record or length, so writers run between steps. To spare
// the walk back into the index and the block per step, a step may read a
// run of the entries that follow ahead (a short one first, longer ones as
// the walk goes on undisturbed); later steps serve them, in order, only
// while the dataset's change count shows that nothing they depend on has
// changed, and drop them otherwise. A cursor is used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dataset/handle.h"
#include "dataset/walk_block.h"
#include "index/index.h"
#include "record_location.h"
#include "segment/record_sink.h"
#include "util/error.h"

namespace kelvaran {

class QueryCursor {
 public:
  QueryCursor(QueryCursor&&) noexcept = default;
  QueryCursor& operator=(QueryCursor&&) noexcept = default;

  Result<std::optional<Record>> next_record();
  Result<std::optional<RecordLength>> next_length();
  // next_record copying the record's data once, into what `sink` gives
  // (segment/record_sink.h; it runs under the dataset's mutex and must only
  // allocate): whether there was a record. When the sink gives nothing the
  // cursor stays where it was and record_sink_refused() is returned.
  Result<bool> next_record_into(RecordSink sink);

  // Passes over `count` more real records at the end being read (the back
  // when reversed), saturating; takes effect at the next step.
  QueryCursor& skip(std::uint64_t count);
  // Flips the direction: the walk goes on from the other end of what is left.
  QueryCursor& reverse();
  // Makes the record at `timestamp`, which the step just taken served, the
  // next step's again: for a caller that could not hand it on. Valid only
  // straight after that step.
  void put_back(std::int64_t timestamp);

  Result<std::vector<Record>> collect_all_records() &&;
  Result<std::vector<Record>> collect_take_records(std::uint64_t count) &&;
  Result<std::vector<RecordLength>> collect_all_lengths() &&;
  Result<std::vector<RecordLength>> collect_take_lengths(std::uint64_t count) &&;
  // The collects through next_record_into; how many records the sink took.
  Result<std::uint64_t> collect_all_records_into(RecordSink sink) &&;
  Result<std::uint64_t> collect_take_records_into(std::uint64_t count, RecordSink sink) &&;

  bool exhausted() const { return exhausted_; }
  bool reversed() const { return reversed_; }

 private:
  friend class DatasetHandle;

  QueryCursor(DatasetHandle dataset, std::int64_t start, std::int64_t end);

  Status apply_skips();
  // Raises start to the current retention threshold; refuses a closed
  // dataset.
  Status clamp_to_threshold(Dataset& d);
  // `serve(d, item)` runs under the mutex as the item is handed out; an
  // error from it is the step's own, except a refusing sink, which leaves
  // the cursor as it was.
  template <class Item, class Read, class Serve>
  Result<std::optional<Item>> next_item(Read read, Serve serve);
  Result<std::uint64_t> collect_into(std::uint64_t limit, RecordSink sink);
  // Reads entries ahead from where the read-ahead walk stands; an error met
  // before any item was read is the step's own (the bounds then stand past
  // what the failing step consumed), a later one ends the run early.
  template <class Item, class Read>
  Status fill_ahead(Dataset& d, Read read);
  // Forgets what was read ahead; the next fill starts at the bounds.
  void drop_ahead();
  template <class Item>
  std::vector<Item>& ahead_items();
  template <class Item>
  Result<std::vector<Item>> collect(std::uint64_t limit);

  DatasetHandle dataset_;
  std::optional<IndexPosition> hint_;
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  std::uint64_t front_skip_ = 0;
  std::uint64_t back_skip_ = 0;
  bool reversed_ = false;
  bool exhausted_ = false;
  WalkBlock block_;

  // What was read ahead, in serving order: the items of one kind (for
  // next_record_into the real entries, read only as they are served) and, for
  // each, the entry it came from (its timestamp moves the bounds and its
  // position becomes the hint when it is served). Valid while the
  // dataset's change count is `ahead_change_`.
  struct AheadMark {
    std::int64_t timestamp = 0;
    IndexPosition at;
  };
  enum class AheadKind : std::uint8_t { None, Records, Lengths, Entries };
  AheadKind ahead_kind_ = AheadKind::None;
  std::vector<AheadMark> ahead_marks_;
  std::vector<Record> ahead_records_;
  std::vector<RecordLength> ahead_lengths_;
  std::vector<IndexEntry> ahead_entries_;
  // Scratch for the index runs a fill walks through; kept for its capacity.
  std::vector<IndexHit> ahead_run_;
  std::size_t ahead_next_ = 0;
  std::size_t ahead_batch_ = 1;
  std::uint64_t ahead_change_ = 0;
  // Where the read-ahead walk stands: the bounds and hint past the last
  // entry it took; `fetch_done_` once it found the end of the range.
  std::int64_t fetch_start_ = 0;
  std::int64_t fetch_end_ = 0;
  std::optional<IndexPosition> fetch_hint_;
  bool fetch_done_ = false;
};

}  // namespace kelvaran
