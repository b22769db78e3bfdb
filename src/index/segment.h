// One index segment file: a 128-byte header area (the common file header of
// type 1 with one state word, wrote_position) followed by a dense array of
// 32-byte entries, each mapping a timestamp to the place of its record or
// marking it as filler or deleted. Entries are only appended at the end or
// overwritten in place; they never move.
//
// File layout (little-endian, absolute offsets):
//   0    common header, file type 1, ending at 60 (state: wrote_position u64)
//   60   reserved up to 128, zero
//   128  entries 0 .. count-1, count = (wrote_position - 128) / 32
//   ...  room for further entries, zero in a new or grown file
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "codec.h"
#include "dirty_tracker.h"
#include "file_options.h"
#include "header.h"
#include "record_location.h"
#include "util/error.h"
#include "util/file.h"
#include "util/mmap.h"

namespace kelvaran {

// ---- The 32-byte entry ----

inline constexpr std::uint64_t kIndexEntryAreaStart = kIndexHeaderReservedLen;
inline constexpr std::uint64_t kIndexEntryLen = 32;
inline constexpr std::size_t kIndexEntryTimestampOffset = 0;    // i64
inline constexpr std::size_t kIndexEntryBlockOffsetOffset = 8;  // u64, global block offset
inline constexpr std::size_t kIndexEntryInBlockOffset = 16;     // u16, 4-byte units
inline constexpr std::size_t kIndexEntryReservedOffset = 18;
inline constexpr std::size_t kIndexEntryReservedLen = 14;  // must be zero
static_assert(kIndexEntryBlockOffsetOffset == kIndexEntryTimestampOffset + sizeof(std::int64_t));
static_assert(kIndexEntryInBlockOffset == kIndexEntryBlockOffsetOffset + sizeof(std::uint64_t));
static_assert(kIndexEntryReservedOffset == kIndexEntryInBlockOffset + sizeof(std::uint16_t));
static_assert(kIndexEntryReservedOffset + kIndexEntryReservedLen == kIndexEntryLen);
static_assert(kIndexEntryAreaStart == 128);

// The state word's place within the header's state area.
inline constexpr std::uint64_t kIndexWrotePositionField = 0;
// The smallest file that has room for one entry.
inline constexpr std::uint64_t kIndexMinSizeForOneEntry = kIndexEntryAreaStart + kIndexEntryLen;
static_assert(kIndexMinSizeForOneEntry == 160);

// In memory an entry is a timestamp and a location; the sentinel location
// marks a filler or a deleted record (nothing on disk tells them apart).
struct IndexEntry {
  std::int64_t timestamp = 0;
  RecordLocation location;

  static constexpr IndexEntry sentinel_at(std::int64_t timestamp) {
    return {timestamp, RecordLocation::sentinel()};
  }
  constexpr bool is_sentinel() const { return location.is_sentinel(); }

  // Writes the 32 bytes at `p`, reserved bytes zeroed.
  void encode(std::uint8_t* p) const;
  // The three fields at `p`; the reserved bytes are not looked at. Inline
  // with reserved_is_zero: a walk's run decodes every entry through them.
  static IndexEntry decode_fields(const std::uint8_t* p) {
    return {load_i64(p + kIndexEntryTimestampOffset),
            {load_u64(p + kIndexEntryBlockOffsetOffset), load_u16(p + kIndexEntryInBlockOffset)}};
  }
  static std::int64_t timestamp_at(const std::uint8_t* p) {
    return load_i64(p + kIndexEntryTimestampOffset);
  }
  static bool reserved_is_zero(const std::uint8_t* p) {
    // The reserved bytes are the u64 at the in-block field less its u16, and
    // the entry's last u64: two loads instead of a byte loop on every lookup.
    constexpr std::size_t kLastWord = kIndexEntryLen - sizeof(std::uint64_t);
    static_assert(kIndexEntryReservedOffset == kIndexEntryInBlockOffset + sizeof(std::uint16_t));
    static_assert(kLastWord == kIndexEntryInBlockOffset + sizeof(std::uint64_t));
    return ((load_u64(p + kIndexEntryInBlockOffset) >> 16) | load_u64(p + kLastWord)) == 0;
  }

  friend constexpr bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// ---- The segment ----

// An index segment is sized and coded like every segment file.
using IndexSegmentOptions = SegmentFileOptions;

// Owns the file and its writable mapping (absent after a failed growth and
// once released) until destruction, which flushes a present view. Move-only.
// No locking of its own: the owning Index is only used under the dataset's
// mutex, which guards every member here.
class IndexSegment {
 public:
  // Creates (or truncates) `dir`/<start padded to 20>, sized the initial
  // size rounded down to whole entries, with an empty header flushed to disk.
  static Result<IndexSegment> create(const Path& dir, std::int64_t start,
                                     const IndexSegmentOptions& options);
  // Opens and validates an existing file; `start` comes from its name and
  // the maximum size from `options`. `read_only`: for a reader beside the
  // folder's writer, which keeps appending. The file is mapped copy-on-write
  // (MappedFile::open_private) and its bytes and allocation are never
  // changed: no reserve, no room given back.
  static Result<IndexSegment> open(const Path& path, std::int64_t start,
                                   const IndexSegmentOptions& options, bool read_only = false);
  // The timestamp of the last entry of a file on disk (sentinel or not),
  // without keeping the file. nullopt only for an empty segment: a file of at
  // most 8 bytes or one whose wrote_position is exactly the entry area start.
  // Any other position that names no whole entry is an error, so a damaged
  // file is never taken for an empty one.
  static Result<std::optional<std::int64_t>> read_last_timestamp(const Path& path);

  IndexSegment(IndexSegment&& other) noexcept = default;
  IndexSegment& operator=(IndexSegment&& other) noexcept;
  IndexSegment(const IndexSegment&) = delete;
  IndexSegment& operator=(const IndexSegment&) = delete;
  // Flushes a present view; a failure is logged, never reported.
  ~IndexSegment();

  // Maps the file again when the view is absent (counts and sizes are kept).
  // Inline for the common case, a view present: every entry read asks.
  Status reopen() {
    if (file_.mapped()) [[likely]]
      return {};
    return map_again();
  }
  // Writes the entry at position count. SegmentFull when no slot is left.
  Status append(std::int64_t timestamp, RecordLocation location);
  // Rewrites the entry at a position below count.
  Status overwrite_entry(std::uint64_t position, std::int64_t timestamp, RecordLocation location);
  // The entry at a position below count, re-mapping first.
  Result<IndexEntry> read_entry(std::uint64_t position);
  // The written entries the view reaches, from position 0, as they lie in
  // the mapping: a walk decodes a run of neighbours from here with one
  // bounds check for the run. Valid until the view changes (a growth, a
  // re-mapping, a release); empty without a view.
  struct EntryArea {
    const std::uint8_t* data = nullptr;
    std::uint64_t count = 0;
  };
  EntryArea readable_entries() const;

  // A run of entries without gaps, as plain numbers: its first timestamp,
  // how many entries it holds, and the address of its first entry in the
  // view, which holds the entry of each timestamp at its distance from the
  // first. For a lookup's hint only (Index::lookup_hint): the address is
  // valid only while the view stays as it is.
  struct DenseRun {
    std::int64_t first = 0;
    std::uint64_t count = 0;
    std::uintptr_t entries = 0;

    // Starts fetching the entry of `timestamp` when it lies in the run.
    void prefetch(std::int64_t timestamp) const {
      const std::uint64_t into =
          static_cast<std::uint64_t>(timestamp) - static_cast<std::uint64_t>(first);
      if (into < count) {
        __builtin_prefetch(reinterpret_cast<const void*>(entries + into * kIndexEntryLen));
      }
    }
  };
  // Nothing when the view is absent or lacks written entries, or when the
  // timestamps have gaps.
  std::optional<DenseRun> dense_run() const;

  // Exact lookups; nothing when the view is absent or the entry is malformed.
  std::optional<std::pair<std::uint64_t, IndexEntry>> find(std::int64_t timestamp,
                                                           bool continuous) const;
  std::optional<IndexEntry> find_sparse(std::int64_t timestamp) const;
  std::optional<IndexEntry> find_continuous(std::int64_t timestamp) const;

  // First position whose timestamp is >= (lower) or > (upper) `timestamp`.
  // The sparse forms need the view: callers re-map first (an absent view is
  // an internal fault).
  std::uint64_t lower_bound(std::int64_t timestamp, bool continuous) const;
  std::uint64_t upper_bound(std::int64_t timestamp, bool continuous) const;
  // Entries with timestamps in [from, to], ascending, sentinels included and
  // malformed entries left out. Needs the view like the bounds.
  std::vector<IndexEntry> range_entries(std::int64_t from, std::int64_t to, bool continuous) const;

  // Doubles the file, capped at the maximum size. A failure other than being
  // at the maximum leaves the view absent.
  Status grow();
  // Flushes a changed segment (without a view the file all the same:
  // MappedFile::flush_file) and marks it clean; a failure leaves it changed.
  Status flush();
  // Drops view and file without flushing, for owners that just flushed;
  // gives back the room past the entries as a drop does.
  void release();

  void set_dirty_notifier(DirtyNotifier notifier) { dirty_.set_notifier(std::move(notifier)); }
  // Forgets the notifier; unflushed changes are announced again once a new
  // one is installed.
  void clear_dirty_notifier() { dirty_ = DirtyTracker(dirty_.item(), dirty_.is_clean()); }

  // The timestamp at a written position as the view holds it; nothing past
  // count or the view. A walk's quick check of its resume neighbour.
  std::optional<std::int64_t> mapped_timestamp(std::uint64_t position) const;
  // The last entry's timestamp as the view holds it; nothing when there is no
  // entry or no view.
  std::optional<std::int64_t> mapped_last_timestamp() const;

  std::int64_t start_timestamp() const { return start_; }
  std::uint64_t count() const { return count_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t max_file_size() const { return max_file_size_; }
  std::uint64_t entry_area_start() const { return kIndexEntryAreaStart; }
  const Path& path() const { return path_; }
  bool is_mapped() const { return file_.mapped(); }
  bool is_clean() const { return dirty_.is_clean(); }
  bool is_notified() const { return dirty_.is_notified(); }

 private:
  IndexSegment(Path path, MappedFile file, std::int64_t start, std::uint64_t count,
               std::uint64_t file_size, std::uint64_t max_size, bool read_only);
  static Result<MappedFile> map_file(const Path& path, bool read_only);

  // reopen() once the view is known to be absent.
  Status map_again();
  // Binary search of the written entries for the bounds above; needs the view.
  std::uint64_t sparse_bound(std::int64_t timestamp, bool upper) const;
  // The written positions [lo, hi] a sparse bound of `timestamp` lies in,
  // narrowed to one page of the summary (the whole range when the summary
  // cannot be used: entries past the mapping), with a first position to try.
  struct SearchWindow {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::uint64_t guess = 0;  // in [lo, hi) when that is not empty
  };
  SearchWindow summary_window(std::int64_t timestamp, bool upper) const;
  // Brings the summary to one timestamp per page of the written entries.
  void refresh_summary() const;
  // Whole entries the current view holds.
  std::uint64_t mapped_slots() const;
  const std::uint8_t* entry_ptr(std::uint64_t position) const;
  std::uint8_t* mutable_entry_ptr(std::uint64_t position) const;
  // Flushes a dirty segment, then gives back its room.
  void flush_on_drop();
  // Gives back the disk space of the room past the written entries: the
  // length stays, the room reads as zero as in a new file, and the next
  // append reserves it again. Losing the space is only a cost, so a
  // failure is logged.
  void give_back_room();

  Path path_;
  MappedFile file_;
  DirtyTracker dirty_;
  // Absolute offset of wrote_position, checked against the header on the
  // first append and reused after (relative to the file, so growth and
  // re-mapping keep it): appends do not parse the header.
  std::optional<std::uint64_t> wrote_position_at_;
  std::int64_t start_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t file_size_ = 0;
  std::uint64_t max_file_size_ = 0;
  // Opened read-only (open): its descriptor is read-only, so its room is
  // never given back. Only the folder's writer knows the count: a read-only
  // opener's is the one it saw.
  bool read_only_ = false;
  // Sparse lookups' summary: the timestamp of every kSummaryPage-th written
  // entry (the first of each page), so that a search bisects this small
  // array and then one page of the mapping instead of the whole file. Built
  // lazily by the const lookups, extended to new pages on use, updated by
  // overwrites of a page's first entry, dropped when the view goes. Guarded
  // like everything else by the dataset's mutex.
  mutable std::vector<std::int64_t> page_first_;
};

// Entries per page of the sparse lookup summary: 4 KiB of entries.
inline constexpr std::uint64_t kSummaryPage = 128;
static_assert(kSummaryPage * kIndexEntryLen == 4096);

// Entries a file of `file_size` bytes has room for.
constexpr std::uint64_t index_capacity_for(std::uint64_t file_size) {
  return file_size < kIndexEntryAreaStart ? 0 : (file_size - kIndexEntryAreaStart) / kIndexEntryLen;
}

// Inline: every append asks both.
inline std::uint64_t IndexSegment::mapped_slots() const { return index_capacity_for(file_.size()); }
inline std::uint8_t* IndexSegment::mutable_entry_ptr(std::uint64_t position) const {
  return file_.view().mutable_data() + kIndexEntryAreaStart + position * kIndexEntryLen;
}

}  // namespace kelvaran
