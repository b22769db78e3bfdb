// The index of one dataset: every written timestamp mapped to the place of its
// record, kept in the index segment files of the dataset's `index` directory
// (index/segment.h), ordered by their start timestamps.
//
// Two modes, fixed when the dataset is created:
//  - sparse: each segment holds strictly increasing timestamps appended one
//    after another; a new segment begins at the first timestamp that no
//    longer fits, so the segment that may hold t is the one with the greatest
//    start <= t;
//  - continuous: every timestamp from a base upward has a fixed slot
//    (index/continuous.h); slots no record fills are written as fillers.
//
// Segments are opened lazily: open() keeps every segment closed (path and
// cached counters only) and each operation maps what it needs, leaving it
// mapped until close_all().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "dirty_tracker.h"
#include "index/range_observer.h"
#include "index/segment.h"
#include "record_location.h"
#include "segment_map.h"
#include "util/error.h"
#include "util/file.h"

namespace kelvaran {

// A segment not currently open: no handle, no view.
struct ClosedIndexSegment {
  Path path;
  std::int64_t start_timestamp = 0;
  std::uint64_t capacity = 0;
  std::uint64_t count = 0;
  std::uint64_t entry_area_start = kIndexEntryAreaStart;
  // The last entry's timestamp when it was known at closing (or at open).
  std::optional<std::int64_t> last_timestamp;
};

using IndexSegmentMap = SegmentMap<std::int64_t, IndexSegment, ClosedIndexSegment>;
using IndexSegmentSlot = IndexSegmentMap::Entry;

// The last entry of a segment as far as it is known without reading the
// file: an open segment's mapped last entry, a closed one's remembered one.
std::optional<std::int64_t> slot_last_timestamp(const IndexSegmentSlot& slot);
std::uint64_t slot_count(const IndexSegmentSlot& slot);

// Where a walk found its entry; handed back as the next walk's resume point.
struct IndexPosition {
  std::int64_t segment_start = 0;
  std::uint64_t position = 0;
  friend bool operator==(const IndexPosition&, const IndexPosition&) = default;
};

struct IndexHit {
  IndexPosition at;
  IndexEntry entry;
  friend bool operator==(const IndexHit&, const IndexHit&) = default;
};

using TimestampRange = std::pair<std::int64_t, std::int64_t>;

// How a dataset's index is kept, fixed when the dataset is created.
struct IndexOptions {
  IndexSegmentOptions segments;
  bool continuous = false;
};

// Owned by its Dataset and only called with the dataset's mutex held, which
// guards every member; no locking of its own. Owns its segments (open ones
// hold their file and mapping). Move-only.
class Index {
 public:
  // Creates the directory and its parents; an empty index without base.
  static Result<Index> create(const Path& dir, const IndexOptions& options);
  // Builds the index from the directory's files, every segment closed. A
  // missing directory is an empty index. A segment a crash left without a
  // header (in sparse mode only the greatest start can be one, in continuous
  // mode any) is left out, and removed unless `read_only` (header.h,
  // drop_unwritten_last_segment, drop_unwritten_segments).
  static Result<Index> open(const Path& dir, const IndexOptions& options, bool read_only = false);

  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Installs a copy on every open segment (closed ones get theirs when
  // opened); nullopt removes it.
  void set_dirty_notifier(std::optional<DirtyNotifier> notifier);

  // The entry of `timestamp`, sentinels included; nothing when absent.
  Result<std::optional<IndexEntry>> lookup(std::int64_t timestamp);
  // The run without gaps of the segment the last lookup found its entry
  // in, the hint of the next lookup's prefetch (a count of 0: none). Only a
  // hint, kept as numbers: a view remapped or released since costs a
  // wasted fetch until the next lookup renews it.
  const IndexSegment::DenseRun& lookup_hint() const { return lookup_hint_; }

  // A new latest timestamp in sparse mode (an engine bug in continuous mode).
  Status append(std::int64_t timestamp, RecordLocation location, IndexRangeObserver* observer);
  // A new latest timestamp: continuous mode fills the skipped slots first;
  // sparse mode is append(). `previous_latest` is the dataset's latest.
  Status append_with_fill(std::optional<std::int64_t> previous_latest, std::int64_t timestamp,
                          RecordLocation location, IndexRangeObserver* observer);
  // Repoints the entry of an existing timestamp; returns the entry replaced
  // (the sentinel when continuous mode filled an unwritten slot).
  Result<IndexEntry> write_out_of_order(std::int64_t timestamp, RecordLocation location,
                                        IndexRangeObserver* observer);
  // Turns the entry into the sentinel; returns the location it held.
  Result<RecordLocation> delete_entry(std::int64_t timestamp);

  // The next entry of [from, to] in ascending (first_in_range) or
  // descending (last_in_range) order after `resume`, the position returned
  // last. Sentinels are returned like any entry.
  Result<std::optional<IndexHit>> first_in_range(std::int64_t from, std::int64_t to,
                                                 std::optional<IndexPosition> resume);
  Result<std::optional<IndexHit>> last_in_range(std::int64_t from, std::int64_t to,
                                                std::optional<IndexPosition> resume);
  // first_in_range / last_in_range, then the entries that follow the hit in
  // the same segment and direction while they stay in range, up to `max`
  // hits in all, appended to `out`: the hits the same calls repeated with
  // the narrowed range and each hit's position would return, without a
  // segment lookup per entry. Only the first lookup's error is returned; an
  // entry that fails or breaks the order ends the run, so the next call
  // meets it the way the single-entry walk does.
  Status first_run_in_range(std::int64_t from, std::int64_t to, std::optional<IndexPosition> resume,
                            std::size_t max, std::vector<IndexHit>& out);
  Status last_run_in_range(std::int64_t from, std::int64_t to, std::optional<IndexPosition> resume,
                           std::size_t max, std::vector<IndexHit>& out);
  // Every entry of [from, to], ascending, sentinels included.
  Result<std::vector<IndexEntry>> range_entries(std::int64_t from, std::int64_t to);
  // How many segment files this index has opened by path: a reader beside
  // a writer checks where those paths led after each read that opened one.
  std::uint64_t files_opened() const { return files_opened_; }

  // (smallest segment start, greatest last entry) over the segments with a
  // known last entry.
  std::optional<TimestampRange> timestamp_range() const;
  std::size_t open_segment_count() const;

  // Flushes every open segment, dirty or not; a failure does not stop the
  // others, and the first one is returned.
  Status flush_all();
  // Flushes one open segment that is not clean (the dataset's flush of its
  // announced items); absent, closed and clean segments are skipped.
  Status flush_segment(std::int64_t start);
  // Flushes and unmaps every open segment, keeping it as a closed entry. A
  // segment whose flush fails stays open (and findable) and the error is
  // returned.
  Status close_all();
  // Deletes the closed segments whose every timestamp lies below
  // `threshold`, and empty ones; returns how many left the index.
  std::uint64_t reclaim_expired(std::int64_t threshold);

  // ---- Continuous mode (index/continuous.cpp) ----

  // n, the slots of one segment.
  Result<std::uint64_t> entries_per_segment() const;
  // The start of the segment whose run holds `timestamp`.
  Result<std::int64_t> continuous_segment_start(std::int64_t timestamp) const;
  // Appends `entry` at its slot, which must be its segment's next free one.
  Status append_continuous(const IndexEntry& entry, IndexRangeObserver* observer);
  // Filler entries for every timestamp of [from, to].
  Status append_fillers(std::int64_t from, std::int64_t to, IndexRangeObserver* observer);
  // An out-of-order write for an unwritten slot: fillers up to it, then the
  // entry. Returns the sentinel entry as the one replaced.
  Result<IndexEntry> fill_hole_and_append(std::int64_t timestamp, RecordLocation location,
                                          IndexRangeObserver* observer);

  // ---- Read access for the dataset ----

  bool is_continuous() const { return continuous_; }
  std::optional<std::int64_t> base_timestamp() const { return base_; }
  const IndexSegmentMap& segments() const { return segments_; }
  const Path& dir() const { return dir_; }
  std::uint64_t index_segment_size() const { return options_.segment_size; }
  IndexOptions options() const { return {options_, continuous_}; }

 private:
  friend class IndexTestPeer;

  Index(Path dir, const IndexOptions& options, bool read_only = false)
      : dir_(std::move(dir)),
        options_(options.segments),
        continuous_(options.continuous),
        read_only_(read_only) {}

  // The open segment of an entry of the map, opening a closed one.
  Result<IndexSegment*> open_slot(IndexSegmentMap::iterator it);
  // The segment at `start` when it is open; nullptr otherwise (never opens).
  IndexSegment* open_segment_at(std::int64_t start);
  // Appends `first`, then its neighbours in the walk's direction while they
  // stay in [from, to] and in order within its (open) segment, up to `max`.
  void extend_run(const IndexHit& first, std::int64_t from, std::int64_t to, bool forward,
                  std::size_t max, std::vector<IndexHit>& out);
  // NotFound "no index segment at {}" for an absent start.
  Result<IndexSegment*> get_or_open_segment(std::int64_t start);
  // The segment whose span holds `timestamp`, opened and mapped; nullptr when
  // no segment does. Errors of the continuous slot computation are returned.
  Result<IndexSegment*> segment_holding(std::int64_t timestamp);
  // The segment at `start`, created (after flushing the previous greatest
  // one and reporting the range) when absent.
  Result<IndexSegment*> create_segment(std::int64_t start, IndexRangeObserver* observer);
  // Appends, growing the file while it is below the maximum size.
  Status append_to_segment(IndexSegment& segment, const IndexEntry& entry);
  Status append_sparse(std::int64_t timestamp, RecordLocation location,
                       IndexRangeObserver* observer);
  // Fillers from the segment's next free slot up to `last`.
  Status fill_segment_to(std::int64_t segment_start, std::int64_t last,
                         IndexRangeObserver* observer);
  // The count of the segment at `start` without opening it; 0 when absent.
  std::uint64_t count_at(std::int64_t start) const;
  // Every timestamp the segments hold as last entries, folded.
  std::optional<std::int64_t> max_last_timestamp() const;
  void note_appended(std::int64_t timestamp) {
    if (!max_last_ || *max_last_ < timestamp) max_last_ = timestamp;
  }

  Path dir_;
  IndexSegmentOptions options_;
  bool continuous_ = false;
  // Another store may be writing these files: segments are opened
  // read-only (IndexSegment::open), so nothing here ever changes them.
  bool read_only_ = false;
  // Continuous mode only: set by the first append or from the smallest file
  // start at open; never changes while the index lives.
  std::optional<std::int64_t> base_;
  // Holds the dirty notifier too.
  IndexSegmentMap segments_;
  // The greatest timestamp appended or found at open, so that the sparse
  // latest check needs no walk over the segments. Only retention, which
  // removes segments, recomputes it; a segment whose view or last entry is
  // lost keeps counting.
  std::optional<std::int64_t> max_last_;
  // How many segment files this index has opened by path (files_opened()).
  std::uint64_t files_opened_ = 0;
  // lookup_hint().
  IndexSegment::DenseRun lookup_hint_;
};

}  // namespace kelvaran
