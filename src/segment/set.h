// The data segments of one dataset (its data/ folder). The global data offset
// space is cut into spans of exactly data_segment_size bytes (S), one segment
// file per span, named by its start; a global block offset o therefore lies
// in the segment starting at o - (o mod S).
//
// Ownership and locking: the set owns every segment of its dataset and is
// owned by the Dataset, which calls it only with the dataset's mutex held;
// the set has no lock of its own. Segments are opened lazily: the set starts
// with closed entries (path and cached counters, no file handle or mapping)
// and maps a segment on first use until close_all. Move-only.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "cache.h"
#include "dirty_tracker.h"
#include "record_location.h"
#include "segment/data.h"
#include "segment/stats.h"
#include "segment_map.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/file.h"

namespace kelvaran {

// Room a segment needs for the smallest record in a new block: a block header
// and a record header.
inline constexpr std::uint64_t kMinRecordRoom = BlockHeader::kSize + kRecordHeaderLen;
static_assert(kMinRecordRoom == 28);

// A segment without a file handle or view: where it lives and the state it
// had when it was closed (or its header said at open).
struct ClosedDataSegment {
  Path path;
  std::uint64_t start = 0;
  std::uint64_t file_size = 0;
  DataSegmentState state;
};

using DataSegmentMap = SegmentMap<std::uint64_t, DataSegment, ClosedDataSegment>;
using SegmentEntry = DataSegmentMap::Entry;

// The statistics of one entry, from its live or its cached state.
SegmentStats collect_segment_stats(const SegmentEntry& entry);

// Where a write landed: the start of the segment that took it and the
// location within that segment (block offset from its data start).
struct SegmentWrite {
  std::uint64_t segment_start = 0;
  RecordLocation location;

  // The location as index entries hold it.
  RecordLocation global() const {
    return {segment_start + location.block_offset, location.in_block};
  }
};

class SegmentSet {
 public:
  // Creates <dataset_dir>/data (and missing parents); an empty set.
  static Result<SegmentSet> create(const Path& dataset_dir, const DataSegmentOptions& options);
  // Builds the set from the files in <dataset_dir>/data; every entry starts
  // closed. A missing folder gives an empty set (it is not created). The
  // latest file, when a crash left it without a header, is left out, and
  // removed unless `read_only` (header.h, drop_unwritten_last_segment). A
  // read-only set opens its segments read-only.
  static Result<SegmentSet> open(const Path& dataset_dir, const DataSegmentOptions& options,
                                 bool read_only = false);

  SegmentSet(SegmentSet&&) noexcept = default;
  SegmentSet& operator=(SegmentSet&&) noexcept = default;
  SegmentSet(const SegmentSet&) = delete;
  SegmentSet& operator=(const SegmentSet&) = delete;

  // Replaces the notifier (nullopt removes it) and installs a copy on every
  // open segment; closed ones get theirs when opened.
  void set_dirty_notifier(std::optional<DirtyNotifier> notifier);

  // Writes a new record into the latest span, growing the latest segment as
  // far as the record needs or rolling over to a new one when it is full. `observer` (optional)
  // receives the statistics of the segments below a newly created one. A
  // block the write seals is left decoded in `cache` (optional) under this
  // set's cache id. `now` stamps the segment written (DataSegment::write_record).
  Result<SegmentWrite> write_record(std::int64_t timestamp, ByteSpan data,
                                    SegmentStatsObserver* observer, BlockCache* cache = nullptr,
                                    MonoTime now = mono_coarse_now());

  // The open segment starting exactly at `start`, opening a closed entry.
  // The reference stays valid until the entry is closed or removed.
  Result<DataSegment*> get_or_open(std::uint64_t start);
  // The open segment whose span holds the global offset.
  Result<DataSegment*> segment_for_offset(std::uint64_t global_offset);

  // The data length of the record at a global location.
  Result<std::uint32_t> read_length(RecordLocation global, BlockCache* cache);
  Status correction_write(std::uint64_t global_offset, std::uint16_t in_block, ByteSpan data);
  // Grows the segment as a write does (write_growing) until the longer
  // record fits.
  Result<std::uint32_t> append_to_record(std::uint64_t global_offset, std::uint16_t in_block,
                                         ByteSpan extra);
  Status increment_invalid_record_count(std::uint64_t global_offset);

  // Flushes every open segment; a failure does not stop the others, and the
  // first one is returned.
  Status flush_all();
  // Flushes one listed segment: absent, closed or clean ones are skipped.
  Status flush_segment(std::uint64_t start);
  // Flushes and closes every open segment, keeping closed entries. A segment
  // whose flush fails stays open (and findable); the error is returned.
  Status close_all();

  // Deletes the closed segments whose newest record is below `threshold`
  // (strictly) and returns their statistics, ascending by start. A segment
  // whose file cannot be removed stays, and its statistics are not returned.
  std::vector<SegmentStats> reclaim_expired(std::int64_t threshold);
  // For a set whose latest files retention removed: the next segment starts
  // at `start` rather than after the greatest file left, so that it does not
  // reuse a span whose statistics the owner already counts. Ignored when
  // `start` is not past the next start, off the span grid or past the
  // largest start (a damaged record of it).
  void keep_new_segments_from(std::uint64_t start);

  // ---- Read access for the dataset. ----
  const DataSegmentOptions& options() const { return options_; }
  std::uint64_t data_segment_size() const { return options_.segment_size; }
  std::uint64_t initial_data_segment_size() const { return options_.initial_size; }
  std::uint64_t next_start() const { return next_start_; }
  // The span that ends at next start (0 before the first segment).
  std::uint64_t latest_start() const {
    return next_start_ < options_.segment_size ? 0 : next_start_ - options_.segment_size;
  }
  std::uint64_t cache_id() const { return cache_id_; }
  // How many segment files this set has opened by path: a reader beside a
  // writer checks where those paths led after each read that opened one.
  std::uint64_t files_opened() const { return files_opened_; }
  void set_cache_id(std::uint64_t id) { cache_id_ = id; }
  const Path& data_dir() const { return data_dir_; }
  // Ascending by start.
  const DataSegmentMap::Map& entries() const { return segments_.entries(); }

 private:
  SegmentSet(Path data_dir, const DataSegmentOptions& options, bool read_only = false)
      : data_dir_(std::move(data_dir)), options_(options), read_only_(read_only) {}

  std::uint64_t span_start(std::uint64_t global_offset) const {
    return global_offset - global_offset % options_.segment_size;
  }
  // The segment at `start` set up to take a write: mapped and writable.
  Result<DataSegment*> writable_segment(std::uint64_t start);
  // Writes the record, growing the segment (doubling, up to the maximum)
  // until it fits; SegmentFull once the segment is at its maximum, and the
  // system's error when it refuses a growth.
  Result<RecordLocation> write_growing(DataSegment& seg, std::int64_t timestamp, ByteSpan data,
                                       BlockCache* cache, MonoTime now);
  // Creates the segment at next start (flushing the previous latest one and
  // handing statistics to the observer first) and advances next start.
  Result<DataSegment*> create_next_segment(SegmentStatsObserver* observer);
  Status account_segment_stats(std::uint64_t new_start, SegmentStatsObserver* observer);
  // Maps the closed segment at `start` (the segment map's open policy).
  Result<DataSegment> open_closed(std::uint64_t start, const ClosedDataSegment& closed) const;

  Path data_dir_;
  DataSegmentOptions options_;
  // Another store may be writing these files: segments are opened
  // read-only (DataSegment::open), so nothing here ever changes them.
  bool read_only_ = false;
  // Holds the dirty notifier too.
  DataSegmentMap segments_;
  // Greater than every key; only grows while the set lives.
  std::uint64_t next_start_ = 0;
  std::uint64_t cache_id_ = 0;
  mutable std::uint64_t files_opened_ = 0;
};

}  // namespace kelvaran
