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

#include "dataset/change_count.h"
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

  // After a step that served an item: serves, under one lock, up to `max`
  // more of the items the walk read ahead, exactly as that many further
  // steps would serve them now, and sets `change` to the change count they
  // hold for (unchanged_since). The records go into `sink`, at most
  // `max_bytes` of data once one is in; the lengths into `out`, as many as
  // its capacity holds. Serves nothing where the count
  // cannot vouch for later steps: a read-only dataset (its writer is
  // another process) and one with a retention window (the threshold moves
  // with the clock). Never fails: it stops before an item whose read fails,
  // or that `sink` refuses, and the step that comes to it meets that itself.
  std::size_t serve_ahead_records_into(std::size_t max, std::uint64_t max_bytes, RecordSink sink,
                                       std::uint64_t& change);
  std::size_t serve_ahead_lengths(std::size_t max, std::vector<RecordLength>& out,
                                  std::uint64_t& change);
  // Whether steps taken now would still serve what was served ahead when
  // the change count was `change`: no change since, and the dataset's
  // mutex not poisoned. Takes no lock; any thread.
  bool unchanged_since(std::uint64_t change) const;
  // Makes the cursor stand just past the item at `timestamp`, as the step
  // that served it left it: for a caller that handed out only the items
  // served ahead up to that one.
  void resume_after(std::int64_t timestamp);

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

  QueryCursor(DatasetHandle dataset, const ChangeCount* changes, std::int64_t start,
              std::int64_t end);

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
  // fill_ahead for next_record_into: the index runs themselves are the
  // items, the fillers and deleted entries dropped from them in place.
  Status fill_ahead_hits(Dataset& d, std::size_t batch);
  // Appends to `out` up to `want` entries from where the read-ahead walk
  // stands, in the walk's direction, moving the walk past them.
  Status fetch_entries(Dataset& d, std::size_t want, std::vector<IndexHit>& out);
  // A failure of the fill that belongs to the step: the bounds take what
  // the walk consumed, as a step without read-ahead leaves them.
  Status fail_fill(Error error);
  // Forgets what was read ahead; the next fill starts at the bounds.
  void drop_ahead();
  struct AheadMark;
  // The entry the item read ahead at `i` came from.
  template <class Item>
  AheadMark mark_at(std::size_t i) const;
  // Moves the bounds and the hint past an item read ahead as it is served.
  void pass_mark(const AheadMark& mark);
  // Whether what was read ahead may be served ahead now: each step's own
  // checks before it serves an item read ahead (next_item and
  // clamp_to_threshold), for all of them at once.
  bool may_serve_ahead(Dataset& d) const;
  // `serve(d, item)` reads or copies the item and says whether it did.
  template <class Item, class Serve>
  std::size_t serve_ahead(std::size_t max, Serve serve, std::uint64_t& change);

  template <class Item>
  std::vector<Item>& ahead_items();
  template <class Item>
  Result<std::vector<Item>> collect(std::uint64_t limit);

  DatasetHandle dataset_;
  // The dataset's own count, which dataset_ keeps alive.
  const ChangeCount* changes_;
  std::optional<IndexPosition> hint_;
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  std::uint64_t front_skip_ = 0;
  std::uint64_t back_skip_ = 0;
  bool reversed_ = false;
  bool exhausted_ = false;
  WalkBlock block_;

  // What was read ahead, in serving order: the items of one kind and, for
  // each, the entry it came from (its timestamp moves the bounds and its
  // position becomes the hint when it is served). For next_record_into the
  // items are the real entries' hits, which carry their marks, and whose
  // records are read only as they are served; records and lengths have
  // their marks beside them. Valid while the dataset's change count is
  // `ahead_change_`.
  struct AheadMark {
    std::int64_t timestamp = 0;
    IndexPosition at;
  };
  enum class AheadKind : std::uint8_t { None, Records, Lengths, Hits };

  // Whether up to `max` items of `kind`, `count` of them read ahead, are
  // there to serve ahead: pending skips belong to the next step, and so
  // does a run served out. Takes no lock.
  bool has_ahead_to_serve(AheadKind kind, std::size_t count, std::size_t max) const;

  AheadKind ahead_kind_ = AheadKind::None;
  std::vector<AheadMark> ahead_marks_;
  std::vector<Record> ahead_records_;
  std::vector<RecordLength> ahead_lengths_;
  std::vector<IndexHit> ahead_hits_;
  // Scratch for the index runs a fill of records or lengths walks
  // through; kept for its capacity.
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
