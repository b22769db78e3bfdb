// The journal's directory of segment files: it gives every appended record
// the next sequence, appends it to the last segment, rolls over to a new
// segment when that one is full and finds a record again by its sequence.
// Records are opaque bytes here (their encoding: journal/record.h).
//
// Layout under the store's data directory:
//   .journal/logs/meta    the banner "kelvaran journal v1\n", written when
//                         absent and never read
//   .journal/logs/data/   segment files named by their base sequence, 20
//                         decimal digits, no extension
//   .journal/logs/queue/  the journal queue's group state files (not the
//                         log's business)
//
// Sequences start at 1 and go up by one for the life of the directory, but
// never to one a journal group has seen (continue_above). Only the last
// segment takes appends. Opening recovers only the last segment (the one a
// crash can have left torn); earlier segments get a header check and are
// opened, and scanned, on their first read.
//
// Ownership and locking: the log owns its segments (the map holds each open
// one with its file and mapping). It has no lock of its own: the journal
// calls it only under its log mutex. Reads need the log mutable because a
// segment opens, or maps its file again, on demand. Move-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dirty_tracker.h"
#include "journal/segment.h"
#include "segment_map.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/file.h"

namespace kelvaran {

inline constexpr std::string_view kJournalBanner = "kelvaran journal v1\n";
static_assert(kJournalBanner.size() == 20);
inline constexpr std::string_view kJournalBannerFile = "meta";
inline constexpr std::string_view kJournalDataDir = "data";
inline constexpr std::string_view kJournalQueueDir = "queue";

// The journal has no settings of its own: the store passes its data-segment
// values. The codec settings apply to segments created from then on.
struct JournalLogOptions {
  std::uint64_t max_segment_size = 0;
  std::uint64_t initial_segment_size = 0;
  std::uint8_t compress_level = 0;
  std::uint8_t compress_type = 0;
};

// One record as the journal hands it out: its sequence and its bytes.
struct JournalEntry {
  std::int64_t sequence = 0;
  Bytes data;
  bool operator==(const JournalEntry&) const = default;
};

// A JournalSegment as the segment map holds it. The journal flushes its
// segments itself (JournalLog::flush) rather than through dirty items, so
// the notifier hooks the map calls do nothing.
struct OpenJournalSegment {
  JournalSegment segment;

  Status flush() { return segment.flush(); }
  bool is_clean() const { return segment.is_clean(); }
  void set_dirty_notifier(const DirtyNotifier& /*unused*/) {}
  void clear_dirty_notifier() {}
};

// A segment not opened yet: only its file is known (its header was checked).
struct ClosedJournalSegment {
  Path path;
};

class JournalLog {
 public:
  // Creates `dir` and its data directory when missing, writes the banner
  // when `meta` is absent, and opens every segment file found. A last
  // segment whose creation was interrupted (its header never written, or
  // only a first part of it with zeros after) is removed with a warning; any
  // other segment that fails its checks fails the open.
  static Result<JournalLog> open(const Path& dir, const JournalLogOptions& options);
  // nullopt when `dir` or its data directory does not exist; creates and
  // writes nothing.
  static Result<std::optional<JournalLog>> open_read_only(const Path& dir,
                                                          const JournalLogOptions& options);

  JournalLog(JournalLog&&) noexcept = default;
  JournalLog& operator=(JournalLog&&) noexcept = default;
  JournalLog(const JournalLog&) = delete;
  JournalLog& operator=(const JournalLog&) = delete;
  ~JournalLog() = default;

  // Appends `record` under the next sequence and returns that sequence,
  // rolling over to a new segment when the last one is full. After any
  // error the next append retries the same sequence.
  Result<std::uint64_t> append(ByteSpan record);
  // The record of `sequence`; nullopt when there is none.
  Result<std::optional<JournalEntry>> read(std::int64_t sequence);
  // The smallest sequence at or above `sequence` that holds a record;
  // nullopt when none below the next sequence does. Steps over a gap (a tail
  // that recovery cut, the sequences continue_above skipped) in one go: it
  // looks at the segment holding `sequence` and then at the segments after
  // it, opening each on the way.
  Result<std::optional<std::int64_t>> next_existing(std::int64_t sequence);
  // The records of [start, end] that exist, ascending. The first error ends
  // the query and is returned.
  Result<std::vector<JournalEntry>> query(std::int64_t start, std::int64_t end);
  // Flushes every changed segment. A failure does not stop the walk: the
  // other segments are still flushed, the failed one stays changed, and the
  // first error is returned.
  Status flush();

  // Makes the next append get a sequence above `sequence`, one that a
  // journal group has processed or holds pending: recovery may have cut the
  // records behind it away, and handing it out again would give the group
  // another record under a sequence it has seen. The log goes on in a new
  // segment based there; the sequences skipped read as missing. Nothing
  // changes when the log is already past it. Logged when it moves.
  void continue_above(std::int64_t sequence);
  // The sequence the next append gets: 1 for an empty log.
  std::uint64_t next_sequence() const { return next_sequence_; }
  const Path& dir() const { return dir_; }
  const Path& data_dir() const { return data_dir_; }
  bool read_only() const { return read_only_; }
  std::size_t segment_count() const { return segments_.size(); }
  std::size_t open_segment_count() const { return segments_.open_count(); }

  // The base sequence a segment file name stands for: exactly 20 ASCII
  // digits, a value from 1 to 2^63 - 1. nullopt for anything else.
  static std::optional<std::uint64_t> parse_segment_name(const Path& path);
  // The file name of the segment whose base sequence is `base`.
  static std::string segment_name(std::uint64_t base);

 private:
  using Segments = SegmentMap<std::uint64_t, OpenJournalSegment, ClosedJournalSegment>;

  JournalLog(Path dir, const JournalLogOptions& options, bool read_only);

  static Result<JournalLog> open_existing(const Path& dir, const JournalLogOptions& options,
                                          bool read_only);
  // Lists the data directory into closed entries, checking each header.
  Status scan();
  // Opens the last segment for recovery (dropping one whose creation never
  // got as far as its header) and computes the next sequence.
  Status recover_last();
  Status create_segment(std::uint64_t base);
  Result<JournalSegment*> segment_at(Segments::iterator it);
  // The segment holding `sequence`, opened; nullptr when none can.
  Result<JournalSegment*> segment_for(std::uint64_t sequence);
  Result<std::optional<Bytes>> read_in_segment(std::uint64_t sequence);

  Path dir_;
  Path data_dir_;
  JournalLogOptions options_;
  bool read_only_ = false;
  std::uint64_t next_sequence_ = 1;
  Segments segments_;
};

}  // namespace kelvaran
