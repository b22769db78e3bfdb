#include "journal/log.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <utility>

#include "header.h"
#include "journal/segment_header.h"
#include "util/log.h"
#include "util/test_hook.h"

namespace kelvaran {

namespace {

constexpr std::string_view kLogTarget = "kelvaran::journal::log";
constexpr std::uint64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
// The greatest sequence an append may hand out, so that the next sequence
// after it still fits a signed 64-bit number with room for one more.
constexpr std::uint64_t kMaxAppendSequence = kMaxI64 - 1;
// The header check of a segment that is not opened at once reads this much;
// a header claiming more (a far later version) is read whole instead.
constexpr std::uint64_t kHeaderProbeLen = 4096;
constexpr std::uint64_t kLongestHeader =
    kHeaderTlvAreaOffset + 0xFFFF + kStateLengthFieldLen + 0xFFFF;

// A path as a quoted string, backslashes, quotes and control characters
// escaped, so that a strange file name cannot forge a log line.
std::string quoted(const Path& path) {
  const std::string raw = path.string();
  std::string out = "\"";
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", b);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Checks the header of a segment that stays closed for now, without mapping
// the file or looking at its blocks.
// What each segment of the log is made and opened with. A larger initial
// size than the maximum is clamped to it.
SegmentFileOptions segment_file_options(const JournalLogOptions& o) {
  return SegmentFileOptions{.segment_size = o.max_segment_size,
                            .initial_size = std::min(o.initial_segment_size, o.max_segment_size),
                            .compress_level = o.compress_level,
                            .compress_type = static_cast<CompressType>(o.compress_type)};
}

Status check_segment_header(const Path& path, std::uint64_t base) {
  KV_ASSIGN(FilePrefix prefix, read_file_prefix(path, kHeaderProbeLen));
  Result<JournalHeaderMeta> meta = parse_journal_header(prefix.bytes, base);
  if (!meta && prefix.file_len > prefix.bytes.size()) {
    KV_ASSIGN(prefix, read_file_prefix(path, kLongestHeader));
    meta = parse_journal_header(prefix.bytes, base);
  }
  if (!meta) return fail(std::move(meta).error());
  return {};
}

// Whether the file holds only zeros from `from` to its end.
Result<bool> zero_from(const Path& path, std::uint64_t from) {
  KV_ASSIGN(const File file, File::open(path, OpenMode::ReadOnlyRegular));
  Bytes chunk(std::size_t{64} << 10);
  for (std::uint64_t at = from;;) {
    KV_ASSIGN(const std::size_t got, file.read_at(at, chunk));
    if (got == 0) return true;
    if (std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got),
                    [](std::uint8_t b) { return b != 0; })) {
      return false;
    }
    at += got;
  }
}

// Whether the segment at `path` is what a creation killed before its header
// was whole leaves: nothing of the header written (zeros, or a file shorter
// than the common prefix), or only its first bytes with zeros after them.
// Records are added only once the header is flushed, so it holds none.
Result<bool> header_never_completed(const Path& path, std::uint64_t base) {
  KV_ASSIGN(const FilePrefix prefix, read_file_prefix(path, kNeverWrittenProbeLen));
  if (header_never_written(prefix.bytes)) return true;
  if (!journal_header_cut_short(prefix.bytes, prefix.file_len, base)) return false;
  return zero_from(path, prefix.bytes.size());
}

}  // namespace

JournalLog::JournalLog(Path dir, const JournalLogOptions& options, bool read_only)
    : dir_(std::move(dir)),
      data_dir_(dir_ / Path(kJournalDataDir)),
      options_(options),
      read_only_(read_only) {}

Result<JournalLog> JournalLog::open(const Path& dir, const JournalLogOptions& options) {
  KV_TRY(create_dir_all(dir));
  KV_TRY(create_dir_all(dir / Path(kJournalDataDir)));
  const Path banner = dir / Path(kJournalBannerFile);
  KV_ASSIGN(const std::optional<FileStat> banner_stat, stat_path(banner));
  if (!banner_stat) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(kJournalBanner.data());
    KV_TRY(write_file(banner, ByteSpan(p, kJournalBanner.size())));
  }
  return open_existing(dir, options, false);
}

Result<std::optional<JournalLog>> JournalLog::open_read_only(const Path& dir,
                                                             const JournalLogOptions& options) {
  KV_ASSIGN(const std::optional<FileStat> dir_stat, stat_path(dir));
  if (!dir_stat) return std::optional<JournalLog>();
  KV_ASSIGN(const std::optional<FileStat> data_stat, stat_path(dir / Path(kJournalDataDir)));
  if (!data_stat) return std::optional<JournalLog>();
  KV_ASSIGN(JournalLog log, open_existing(dir, options, true));
  return std::optional<JournalLog>(std::move(log));
}

Result<JournalLog> JournalLog::open_existing(const Path& dir, const JournalLogOptions& options,
                                             bool read_only) {
  JournalLog log(dir, options, read_only);
  KV_TRY(log.scan());
  KV_TRY(log.recover_last());
  return log;
}

Status JournalLog::scan() {
  KV_ASSIGN(const std::vector<std::string> names, list_dir(data_dir_));
  for (const std::string& name : names) {
    const Path path = data_dir_ / Path(name);
    KV_ASSIGN(const std::optional<FileStat> st, stat_path(path));
    if (!st || !st->is_file) continue;
    const std::optional<std::uint64_t> base = parse_segment_name(path);
    if (!base) {
      log::warn(kLogTarget, "[journal] skipping invalid segment filename: {}", quoted(path));
      continue;
    }
    segments_.insert_closed(*base, ClosedJournalSegment{path});
  }
  // Every segment but the last only serves reads: its header is checked now,
  // its blocks when it is first read.
  if (segments_.size() > 1) {
    for (auto it = segments_.begin(); it != std::prev(segments_.end()); ++it) {
      KV_TRY(check_segment_header(std::get<ClosedJournalSegment>(it->second).path, it->first));
    }
  }
  return {};
}

Status JournalLog::recover_last() {
  while (!segments_.empty()) {
    const auto last = std::prev(segments_.end());
    const Path path = std::get<ClosedJournalSegment>(last->second).path;
    Result<JournalSegment*> opened = segment_at(last);
    if (opened) break;
    // A crash between creating a segment file and finishing its header
    // leaves a file that holds no record. Only the last segment can be such
    // a file, and dropping it loses nothing. A read-only open leaves it to
    // the writer, which may be creating it at this moment.
    KV_ASSIGN(const bool unwritten, header_never_completed(path, last->first));
    if (!unwritten) return fail(std::move(opened).error());
    if (read_only_) {
      log::warn(kLogTarget, "[journal] skipping segment {} whose header was never written",
                quoted(path));
    } else {
      log::warn(kLogTarget, "[journal] removing segment {} whose header was never written",
                quoted(path));
      KV_TRY(remove_file(path));
    }
    segments_.erase(last);
  }
  if (segments_.empty()) {
    next_sequence_ = 1;
    return {};
  }
  const JournalSegment& last = segments_.last_open()->segment;
  if (last.record_count() > kMaxI64) {
    return fail_invalid("journal segment record_count exceeds i64");
  }
  if (last.base_sequence() > kMaxI64 || last.record_count() > kMaxI64 - last.base_sequence()) {
    return fail_invalid("journal next_sequence overflow");
  }
  next_sequence_ = last.base_sequence() + last.record_count();
  return {};
}

Result<JournalSegment*> JournalLog::segment_at(Segments::iterator it) {
  KV_ASSIGN(OpenJournalSegment * open,
            segments_.open_entry(
                it,
                [this](std::uint64_t base,
                       const ClosedJournalSegment& closed) -> Result<OpenJournalSegment> {
                  Result<JournalSegment> seg =
                      read_only_ ? JournalSegment::open_read_only(closed.path, base,
                                                                  segment_file_options(options_))
                                 : JournalSegment::open_read_write(closed.path, base,
                                                                   segment_file_options(options_));
                  if (!seg) return fail(std::move(seg).error());
                  return OpenJournalSegment{std::move(*seg)};
                }));
  return &open->segment;
}

Status JournalLog::create_segment(std::uint64_t base) {
  const Path path = data_dir_ / Path(segment_name(base));
  // An empty segment an earlier failed rollover left under this base is
  // replaced. Its entry goes, mapping and all, before the new file is made:
  // the create empties the file first, and were it then to fail, the old
  // mapping would lie over an empty or removed file and the next append
  // would fault on it. Without the entry the segment before it (or a later
  // create) takes that append, under the same sequence.
  //
  // Its file goes too, before the create: a create that fails before it
  // touches the file (no descriptor to open it with) would leave the empty
  // segment on disk, and the next open would take it for the last segment,
  // hiding the records the segment before it takes meanwhile and handing
  // their sequences out again. A file that cannot be removed is intact, so
  // it stays in the map, closed, for the next append to open again.
  if (auto old = segments_.find(base); old != segments_.end()) {
    segments_.erase(old);
    if (Status removed = remove_file(path); !removed && removed.error().os_code() != ENOENT) {
      segments_.insert_closed(base, ClosedJournalSegment{path});
      return removed;
    }
  }
  KV_ASSIGN(JournalSegment seg, JournalSegment::create(path, base, segment_file_options(options_)));
  segments_.insert_open(base, OpenJournalSegment{std::move(seg)});
  return {};
}

void JournalLog::continue_above(std::int64_t sequence) {
  if (sequence <= 0 || static_cast<std::uint64_t>(sequence) < next_sequence_) return;
  // A sequence at the very top leaves nothing to hand out: every append
  // then fails with the overflow error rather than reuse one.
  const std::uint64_t next = static_cast<std::uint64_t>(sequence) >= kMaxI64
                                 ? kMaxI64
                                 : static_cast<std::uint64_t>(sequence) + 1;
  log::warn(kLogTarget,
            "[journal] the log's next sequence is {}, but its consumer groups have seen "
            "sequences up to {}: continuing at {}",
            next_sequence_, sequence, next);
  next_sequence_ = next;
}

Result<std::uint64_t> JournalLog::append(ByteSpan record) {
  const std::uint64_t s = next_sequence_;
  if (s < 1 || s > kMaxAppendSequence) return fail_invalid("journal sequence overflow");
  if (read_only_) return fail_invalid("read-only journal cannot append records");
  if (segments_.empty()) KV_TRY(create_segment(s));
  if (segments_.empty()) return fail_invalid("journal has no writable segment");
  KV_ASSIGN(JournalSegment * last, segment_at(std::prev(segments_.end())));
  if (last->base_sequence() + last->record_count() != s) {
    // The log continues above sequences its groups have seen
    // (continue_above): a segment holds consecutive sequences only, so a new
    // one starts at s. The one before reaches the disk first, as at a
    // rollover.
    if (last->has_writable_view()) KV_TRY(last->flush());
    last->set_clean(true);
    KV_TRY(create_segment(s));
    KV_ASSIGN(last, segment_at(std::prev(segments_.end())));
  }
  Status appended = last->append(s, record);
  if (!appended) {
    if (appended.error().kind() != ErrorKind::SegmentFull) return fail(std::move(appended).error());
    // Rollover. The full segment reaches the disk before its successor
    // exists, so a crash never leaves a hole between segments.
    if (last->has_writable_view()) KV_TRY(last->flush());
    last->set_clean(true);
    KV_TRY(create_segment(s));
    test_hook::pass(test_hook::Point::JournalRolledOver);
    if (segments_.empty()) return fail_invalid("journal has no segment after rollover");
    KV_ASSIGN(JournalSegment * fresh, segment_at(std::prev(segments_.end())));
    KV_TRY(fresh->append(s, record));
  }
  next_sequence_ = s + 1;
  test_hook::pass(test_hook::Point::JournalAppended);
  return s;
}

Result<JournalSegment*> JournalLog::segment_for(std::uint64_t sequence) {
  auto it = segments_.upper_bound(sequence);
  if (it == segments_.begin()) return nullptr;
  --it;
  KV_ASSIGN(JournalSegment * seg, segment_at(it));
  if (sequence - seg->base_sequence() >= seg->record_count()) return nullptr;
  return seg;
}

Result<std::optional<Bytes>> JournalLog::read_in_segment(std::uint64_t sequence) {
  KV_ASSIGN(JournalSegment * seg, segment_for(sequence));
  if (seg == nullptr) return std::optional<Bytes>();
  return seg->read(sequence);
}

Result<std::optional<JournalEntry>> JournalLog::read(std::int64_t sequence) {
  if (sequence <= 0 || static_cast<std::uint64_t>(sequence) >= next_sequence_) {
    return std::optional<JournalEntry>();
  }
  KV_ASSIGN(std::optional<Bytes> data, read_in_segment(static_cast<std::uint64_t>(sequence)));
  if (!data) return std::optional<JournalEntry>();
  return std::optional<JournalEntry>(JournalEntry{sequence, std::move(*data)});
}

Result<std::optional<std::int64_t>> JournalLog::next_existing(std::int64_t sequence) {
  using Found = std::optional<std::int64_t>;
  const std::uint64_t from = sequence < 1 ? 1 : static_cast<std::uint64_t>(sequence);
  if (from >= next_sequence_) return Found();
  // A sequence belongs to the segment with the greatest base at or below it
  // (segment_for): past that segment's records nothing exists until the
  // next base of a segment that holds one.
  auto it = segments_.upper_bound(from);
  if (it != segments_.begin()) {
    KV_ASSIGN(const JournalSegment* holder, segment_at(std::prev(it)));
    if (from - holder->base_sequence() < holder->record_count()) {
      return Found(static_cast<std::int64_t>(from));
    }
  }
  for (; it != segments_.end() && it->first < next_sequence_; ++it) {
    KV_ASSIGN(const JournalSegment* seg, segment_at(it));
    if (seg->record_count() > 0) return Found(static_cast<std::int64_t>(it->first));
  }
  return Found();
}

Result<std::vector<JournalEntry>> JournalLog::query(std::int64_t start, std::int64_t end) {
  std::vector<JournalEntry> out;
  if (end < start || next_sequence_ <= 1) return out;
  const std::int64_t from = std::max<std::int64_t>(start, 1);
  const std::int64_t to = std::min(static_cast<std::int64_t>(next_sequence_ - 1), end);
  for (std::int64_t s = from; s <= to; ++s) {
    KV_ASSIGN(std::optional<Bytes> data, read_in_segment(static_cast<std::uint64_t>(s)));
    if (data) out.push_back(JournalEntry{s, std::move(*data)});
  }
  return out;
}

Status JournalLog::flush() {
  Status first;
  for (auto& [base, entry] : segments_) {
    auto* open = std::get_if<OpenJournalSegment>(&entry);
    if (open == nullptr || open->segment.is_clean()) continue;
    if (open->segment.has_writable_view()) {
      Status flushed = open->segment.flush();
      if (!flushed) {
        if (first) first = std::move(flushed);
        continue;
      }
    }
    open->segment.set_clean(true);
  }
  return first;
}

std::optional<std::uint64_t> JournalLog::parse_segment_name(const Path& path) {
  const std::string name = path.filename().string();
  if (name.size() != kSegmentNameWidth) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMaxI64 - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::string JournalLog::segment_name(std::uint64_t base) {
  return segment_file_name_unsigned(base);
}

}  // namespace kelvaran
