#include "index/segment.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "codec.h"
#include "util/byte_reader.h"
#include "util/checked.h"
#include "util/clock.h"
#include "util/fault.h"
#include "util/log.h"
#include "util/test_hook.h"

namespace kelvaran {

namespace {

constexpr std::string_view kLogTarget = "kelvaran::index::segment";
// Files of this size or less cannot hold a header: they read as empty.
constexpr std::uint64_t kEmptyFileMaxLen = 8;

Error closed_error() { return Error::with(ErrorKind::Mmap, "index segment closed"); }

Error out_of_range(std::uint64_t position, std::uint64_t count) {
  return Error::invalid_data("entry index {} out of range [0, {})", position, count);
}

Error beyond_bounds(std::uint64_t position) {
  return Error::invalid_data("index entry {} at {} is beyond file bounds", position,
                             kIndexEntryAreaStart + position * kIndexEntryLen);
}

Error misaligned(std::uint64_t wrote_position) {
  return Error::invalid_data("index wrote_position {} is not aligned to {}-byte entries",
                             wrote_position, kIndexEntryLen);
}

bool aligned_position(std::uint64_t wrote_position) {
  return wrote_position >= kIndexEntryAreaStart &&
         (wrote_position - kIndexEntryAreaStart) % kIndexEntryLen == 0;
}

}  // namespace

// ---- IndexEntry ----

void IndexEntry::encode(std::uint8_t* p) const {
  store_le<std::int64_t>(p + kIndexEntryTimestampOffset, timestamp);
  store_le<std::uint64_t>(p + kIndexEntryBlockOffsetOffset, location.block_offset);
  store_le<std::uint16_t>(p + kIndexEntryInBlockOffset, location.in_block);
  std::memset(p + kIndexEntryReservedOffset, 0, kIndexEntryReservedLen);
}

// ---- Construction ----

IndexSegment::IndexSegment(Path path, MappedFile file, std::int64_t start, std::uint64_t count,
                           std::uint64_t file_size, std::uint64_t max_size, bool read_only)
    : path_(std::move(path)),
      file_(std::move(file)),
      dirty_(DirtyIndexSegment{start}),
      start_(start),
      count_(count),
      capacity_(index_capacity_for(file_size)),
      file_size_(file_size),
      max_file_size_(max_size),
      read_only_(read_only) {}

Result<IndexSegment> IndexSegment::create(const Path& dir, std::int64_t start,
                                          const IndexSegmentOptions& options) {
  const std::uint64_t initial_size = options.initial_size;
  const std::uint64_t max_size = options.segment_size;
  KV_TRY(validate_compress_type(options.compress_type));
  if (initial_size < kIndexEntryAreaStart) {
    return fail_invalid("initial index segment size {} is smaller than header {}", initial_size,
                        kIndexEntryAreaStart);
  }
  KV_TRY(create_dir_all(dir));
  Path path = dir / segment_file_name_signed(start);
  const std::uint64_t len = initial_size - initial_size % kIndexEntryLen;
  KV_ASSIGN(File fresh, File::open(path, OpenMode::CreateTruncate));
  // From here the file is this call's: a failure must not leave an empty or
  // headerless file for the next open to trip over.
  RemoveUnlessKept made(path);
  KV_TRY(fresh.set_len(len));
  fresh = File();
  KV_ASSIGN(MappedFile file, MappedFile::open(path, /*writable=*/true));

  FileHeader h;
  h.meta.create_time = unix_millis();
  h.meta.start_key = std::bit_cast<std::uint64_t>(start);
  h.meta.max_file_size = max_size;
  h.meta.compress_level = options.compress_level;
  h.meta.compress_type = std::to_underlying(options.compress_type);
  h.index_state.wrote_position = kIndexEntryAreaStart;
  FileHeader::encode_index(h, file.view().mutable_bytes());
  file.hold_fresh_from(kIndexEntryAreaStart);
  KV_TRY(file.flush());
  KV_TRY(sync_dir(dir));
  made.keep();
  return IndexSegment(std::move(path), std::move(file), start, 0, len, max_size,
                      /*read_only=*/false);
}

Result<MappedFile> IndexSegment::map_file(const Path& path, bool read_only) {
  return read_only ? MappedFile::open_private(path) : MappedFile::open(path, /*writable=*/true);
}

Result<IndexSegment> IndexSegment::open(const Path& path, std::int64_t start,
                                        const IndexSegmentOptions& options, bool read_only) {
  const std::uint64_t max_size = options.segment_size;
  KV_ASSIGN(MappedFile file, map_file(path, read_only));
  const ByteSpan bytes = file.view().bytes();
  KV_ASSIGN(FileHeader h, FileHeader::decode_index(bytes));
  const auto header_start = std::bit_cast<std::int64_t>(h.meta.start_key);
  if (header_start != start) {
    return fail_invalid("index segment header start {} does not match file name start {}",
                        header_start, start);
  }
  const std::uint64_t wrote_position = h.index_state.wrote_position;
  if (!aligned_position(wrote_position)) return fail(misaligned(wrote_position));
  const std::uint64_t count = (wrote_position - kIndexEntryAreaStart) / kIndexEntryLen;
  const std::uint64_t size = file.size();
  const std::uint64_t in_file = index_capacity_for(size);

  // Entries are checked in file order, so the first damaged one is named.
  // Their timestamps rise strictly from the start in both modes: a count
  // raised past what was written shows as slots that break the order (the
  // zeroed room reads as timestamp 0), and lookups must not serve them.
  const std::uint64_t checked = std::min(count, in_file);
  const ByteReader r(bytes, "index segment");
  std::optional<std::int64_t> previous;
  std::optional<std::pair<std::uint64_t, std::int64_t>> out_of_order;
  for (std::uint64_t j = 0; j < checked; ++j) {
    KV_ASSIGN(const ByteSpan entry,
              r.span(kIndexEntryAreaStart + j * kIndexEntryLen, kIndexEntryLen));
    if (!IndexEntry::reserved_is_zero(entry.data())) {
      const Error inner = Error::invalid_data("index entry reserved bytes must be zero");
      return fail_invalid("index segment {} entry {} malformed: {}", path.string(), j,
                          inner.to_string());
    }
    const std::int64_t ts = IndexEntry::timestamp_at(entry.data());
    if (!out_of_order && (ts < start || (previous && ts <= *previous))) out_of_order = {j, ts};
    previous = ts;
  }
  if (count > in_file) return fail(beyond_bounds(in_file));
  if (out_of_order) {
    return fail_invalid("index segment {} entry {} has timestamp {} out of order", path.string(),
                        out_of_order->first, out_of_order->second);
  }
  return IndexSegment(path, std::move(file), start, count, size, max_size, read_only);
}

Result<std::optional<std::int64_t>> IndexSegment::read_last_timestamp(const Path& path) {
  KV_ASSIGN(File f, File::open(path, OpenMode::ReadOnlyRegular));
  KV_ASSIGN(std::uint64_t size, f.size());
  if (size <= kEmptyFileMaxLen) return std::optional<std::int64_t>{};
  KV_ASSIGN(MmapView view, MmapView::map(f, /*writable=*/false));
  KV_ASSIGN(FileHeader h, FileHeader::decode_index(view.bytes()));
  const std::uint64_t wrote_position = h.index_state.wrote_position;
  if (wrote_position == kIndexEntryAreaStart) return std::optional<std::int64_t>{};
  if (!aligned_position(wrote_position)) return fail(misaligned(wrote_position));
  const std::uint64_t last = wrote_position - kIndexEntryLen;
  const Result<std::int64_t> timestamp =
      ByteReader(view.bytes(), "index segment").i64(last + kIndexEntryTimestampOffset);
  if (!timestamp) return fail_invalid("truncated last index entry");
  // Every entry lies at or after the start; one below it is a count raised
  // past what was written (the zeroed room reads as timestamp 0).
  const auto start = std::bit_cast<std::int64_t>(h.meta.start_key);
  if (*timestamp < start) {
    return fail_invalid("index segment {} last entry has timestamp {} below its start {}",
                        path.string(), *timestamp, start);
  }
  return std::optional<std::int64_t>{*timestamp};
}

IndexSegment& IndexSegment::operator=(IndexSegment&& other) noexcept {
  if (this != &other) {
    flush_on_drop();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    dirty_ = std::move(other.dirty_);
    wrote_position_at_ = other.wrote_position_at_;
    start_ = other.start_;
    count_ = other.count_;
    capacity_ = other.capacity_;
    file_size_ = other.file_size_;
    max_file_size_ = other.max_file_size_;
    read_only_ = other.read_only_;
    page_first_ = std::move(other.page_first_);
  }
  return *this;
}

IndexSegment::~IndexSegment() { flush_on_drop(); }

void IndexSegment::flush_on_drop() {
  if (!file_.mapped()) return;
  if (!dirty_.is_clean()) {
    if (auto st = file_.flush(); !st) {
      log::error(kLogTarget, "[IndexSegment drop] mmap flush failed: {}", st.error().to_string());
    }
  }
  give_back_room();
}

void IndexSegment::release() {
  give_back_room();
  file_ = MappedFile();
  page_first_.clear();
}

void IndexSegment::give_back_room() {
  if (file_.file().is_open() && file_.file().writable()) {
    const std::uint64_t written = kIndexEntryAreaStart + count_ * kIndexEntryLen;
    if (auto st = file_.release_room_after(written); !st) {
      log::warn(kLogTarget, "[IndexSegment drop] {}: releasing unused space failed: {}",
                path_.string(), st.error().to_string());
    }
  }
}

// ---- Entry access ----

const std::uint8_t* IndexSegment::entry_ptr(std::uint64_t position) const {
  return file_.view().data() + kIndexEntryAreaStart + position * kIndexEntryLen;
}

Status IndexSegment::map_again() {
  page_first_.clear();
  KV_ASSIGN(file_, map_file(path_, read_only_));
  // Entries written through the mapping a failed growth released are in no
  // flush yet: a dirty segment stays dirty and is announced again, since the
  // queue may have let go of its first notice.
  if (!dirty_.is_clean()) {
    dirty_.mark_flushed();
    dirty_.mark_changed();
  }
  return {};
}

Status IndexSegment::append(std::int64_t timestamp, RecordLocation location) {
  if (count_ >= capacity_) return fail(Error::segment_full());
  if (!file_.mapped()) return fail(closed_error());
  // The header is checked before anything is written, so a refused append
  // leaves the file as it was.
  if (!wrote_position_at_) {
    KV_ASSIGN(const std::uint64_t state_at,
              FileHeader::state_field_offset(file_.view().bytes(), kFileTypeIndex,
                                             kIndexWrotePositionField));
    wrote_position_at_ = state_at + kIndexWrotePositionField;
  }
  if (count_ >= mapped_slots()) return fail(beyond_bounds(count_));
  // A drop gave the room past the entries back (flush_on_drop); it is
  // reserved again before the first append reaches it through the mapping,
  // and fresh pages ahead are made. A segment that is only read never
  // needs either.
  KV_TRY(file_.prepare_write_past(kIndexEntryAreaStart + count_ * kIndexEntryLen,
                                  kIndexEntryAreaStart + (count_ + 1) * kIndexEntryLen));
  IndexEntry{timestamp, location}.encode(mutable_entry_ptr(count_));
  ++count_;
  store_le<std::uint64_t>(file_.view().mutable_data() + *wrote_position_at_,
                          kIndexEntryAreaStart + count_ * kIndexEntryLen);
  dirty_.mark_changed();
  // Only a rewrite or a delete comes back to an entry behind the last.
  file_.write_back_before(kIndexEntryAreaStart + count_ * kIndexEntryLen);
  return {};
}

Status IndexSegment::overwrite_entry(std::uint64_t position, std::int64_t timestamp,
                                     RecordLocation location) {
  if (position >= count_) return fail(out_of_range(position, count_));
  if (!file_.mapped()) return fail(closed_error());
  if (position >= mapped_slots()) return fail(beyond_bounds(position));
  std::uint8_t* at = mutable_entry_ptr(position);
  if (test_hook::is_set()) [[unlikely]] {
    // Stored in two halves, so that a test can stop the writer between them
    // while a reader beside it reads the entry.
    std::array<std::uint8_t, kIndexEntryLen> whole{};
    IndexEntry{timestamp, location}.encode(whole.data());
    constexpr std::size_t half = kIndexEntryLen / 2;
    std::memcpy(at, whole.data(), half);
    test_hook::pass(test_hook::Point::IndexEntryHalfStored);
    std::memcpy(at + half, whole.data() + half, kIndexEntryLen - half);
  } else {
    IndexEntry{timestamp, location}.encode(at);
  }
  if (position % kSummaryPage == 0 && position / kSummaryPage < page_first_.size()) {
    page_first_[position / kSummaryPage] = timestamp;
  }
  dirty_.mark_changed();
  return {};
}

Result<IndexEntry> IndexSegment::read_entry(std::uint64_t position) {
  KV_TRY(reopen());
  if (position >= count_) return fail(out_of_range(position, count_));
  if (position >= mapped_slots()) return fail(beyond_bounds(position));
  const std::uint8_t* p = entry_ptr(position);
  if (!IndexEntry::reserved_is_zero(p)) {
    return fail_invalid("index entry reserved bytes must be zero");
  }
  return IndexEntry::decode_fields(p);
}

IndexSegment::EntryArea IndexSegment::readable_entries() const {
  if (!file_.mapped()) return {};
  return {entry_ptr(0), std::min(count_, mapped_slots())};
}

std::optional<std::int64_t> IndexSegment::mapped_timestamp(std::uint64_t position) const {
  if (position >= count_ || !file_.mapped() || position >= mapped_slots()) return std::nullopt;
  return IndexEntry::timestamp_at(entry_ptr(position));
}

std::optional<std::int64_t> IndexSegment::mapped_last_timestamp() const {
  if (count_ == 0) return std::nullopt;
  return mapped_timestamp(count_ - 1);
}

// ---- Lookups ----

std::optional<std::pair<std::uint64_t, IndexEntry>> IndexSegment::find(std::int64_t timestamp,
                                                                       bool continuous) const {
  if (!file_.mapped() || count_ == 0) return std::nullopt;
  const std::uint64_t slots = mapped_slots();
  std::uint64_t position = 0;
  if (continuous) {
    if (timestamp < start_) return std::nullopt;
    // Both are i64 and timestamp >= start, so the distance fits a u64.
    position = static_cast<std::uint64_t>(timestamp) - static_cast<std::uint64_t>(start_);
    if (position >= count_ || position >= slots) return std::nullopt;
    if (IndexEntry::timestamp_at(entry_ptr(position)) != timestamp) return std::nullopt;
  } else if (count_ <= slots) {
    // Timestamps ascend strictly, so the entry holding `timestamp` is its
    // lower bound, and none lies outside the first and last entries (whose
    // lines every lookup keeps cached).
    const std::int64_t first = IndexEntry::timestamp_at(entry_ptr(0));
    const std::int64_t last = IndexEntry::timestamp_at(entry_ptr(count_ - 1));
    if (timestamp < first || timestamp > last) return std::nullopt;
    const std::uint64_t into =
        static_cast<std::uint64_t>(timestamp) - static_cast<std::uint64_t>(first);
    const std::uint64_t span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    // A run whose span is its count less one holds every timestamp from
    // the first to the last: the entry lies at its distance from the first,
    // with no division or summary page ahead of the load that misses. Else
    // the summary's guess, where it holds the timestamp (evenly spaced
    // timestamps, nearly every hit), settles the lookup at one probe,
    // without touching the neighbour's cache line. Any other outcome searches.
    const SearchWindow w =
        span == count_ - 1 ? SearchWindow{into, into + 1, into} : summary_window(timestamp, false);
    if (w.lo < w.hi && IndexEntry::timestamp_at(entry_ptr(w.guess)) == timestamp) {
      position = w.guess;
    } else {
      position = sparse_bound(timestamp, false);
      if (position >= count_ || IndexEntry::timestamp_at(entry_ptr(position)) != timestamp) {
        return std::nullopt;
      }
    }
  } else {
    // Entries past the mapping: the plain search, which stops where it
    // would read beyond it.
    std::uint64_t lo = 0;
    std::uint64_t hi = count_;
    for (;;) {
      if (lo >= hi) return std::nullopt;
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (mid >= slots) return std::nullopt;
      const std::int64_t ts = IndexEntry::timestamp_at(entry_ptr(mid));
      if (ts == timestamp) {
        position = mid;
        break;
      }
      if (ts < timestamp) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  const std::uint8_t* p = entry_ptr(position);
  if (!IndexEntry::reserved_is_zero(p)) return std::nullopt;
  return std::pair{position, IndexEntry::decode_fields(p)};
}

std::optional<IndexSegment::DenseRun> IndexSegment::dense_run() const {
  if (!file_.mapped() || count_ == 0 || count_ > mapped_slots()) return std::nullopt;
  const std::int64_t first = IndexEntry::timestamp_at(entry_ptr(0));
  const std::int64_t last = IndexEntry::timestamp_at(entry_ptr(count_ - 1));
  if (last < first ||
      static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) != count_ - 1) {
    return std::nullopt;
  }
  return DenseRun{first, count_, reinterpret_cast<std::uintptr_t>(entry_ptr(0))};
}

std::optional<IndexEntry> IndexSegment::find_sparse(std::int64_t timestamp) const {
  auto hit = find(timestamp, false);
  if (!hit) return std::nullopt;
  return hit->second;
}

std::optional<IndexEntry> IndexSegment::find_continuous(std::int64_t timestamp) const {
  auto hit = find(timestamp, true);
  if (!hit) return std::nullopt;
  return hit->second;
}

namespace {

// Continuous bounds need no view: entry i has timestamp start + i.
std::uint64_t continuous_bound(std::int64_t start, std::uint64_t count, std::int64_t timestamp,
                               bool upper) {
  if (count == 0 || timestamp < start) return 0;
  const std::uint64_t distance =
      static_cast<std::uint64_t>(timestamp) - static_cast<std::uint64_t>(start);
  if (distance < count) return upper ? distance + 1 : distance;
  return count;
}

}  // namespace

std::uint64_t IndexSegment::lower_bound(std::int64_t timestamp, bool continuous) const {
  if (continuous) return continuous_bound(start_, count_, timestamp, false);
  return sparse_bound(timestamp, false);
}

std::uint64_t IndexSegment::upper_bound(std::int64_t timestamp, bool continuous) const {
  if (continuous) return continuous_bound(start_, count_, timestamp, true);
  return sparse_bound(timestamp, true);
}

void IndexSegment::refresh_summary() const {
  const std::uint64_t pages = (count_ + kSummaryPage - 1) / kSummaryPage;
  // Every lookup asks; between appends nothing changed.
  if (page_first_.size() == pages) return;
  if (page_first_.size() > pages) page_first_.resize(pages);
  page_first_.reserve(pages);
  while (page_first_.size() < pages) {
    page_first_.push_back(IndexEntry::timestamp_at(entry_ptr(page_first_.size() * kSummaryPage)));
  }
}

namespace {

// floor((at - from) * scale / (to - from)) for from <= at <= to, from < to:
// where `at` lies between two timestamps, scaled to `scale`. The product is
// 128 bits wide but nearly always fits 64, and then one plain division
// serves instead of a 128-bit one.
std::uint64_t scaled_distance(std::int64_t from, std::int64_t at, std::int64_t to,
                              std::uint64_t scale) {
  const std::uint64_t span = static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
  const std::uint64_t into = static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(from);
  const unsigned __int128 product = static_cast<unsigned __int128>(into) * scale;
  if ((product >> 64) == 0) return static_cast<std::uint64_t>(product) / span;
  return static_cast<std::uint64_t>(product / span);
}

// The first page whose first timestamp is not before `timestamp` (for an
// upper bound: is after it), as std::lower_bound / std::upper_bound over the
// ascending `firsts` would give. Timestamps mostly advance evenly, so the
// search starts where the two ends place the page and gallops from there:
// a couple of probes instead of a bisection's mispredicted branches, and
// never more than about twice a bisection's when the guess is far off.
std::uint64_t summary_page(const std::vector<std::int64_t>& firsts, std::int64_t timestamp,
                           bool upper) {
  const auto before = [&](std::int64_t at) { return upper ? at <= timestamp : at < timestamp; };
  const std::uint64_t n = firsts.size();
  if (n == 0 || !before(firsts.front())) return 0;
  if (before(firsts.back())) return n;
  // Here firsts[0] is before the bound and firsts[n - 1] is not, so n >= 2,
  // front < back, and the answer lies in [1, n - 1].
  std::uint64_t guess = scaled_distance(firsts.front(), timestamp, firsts.back(), n - 1);
  guess = std::clamp<std::uint64_t>(guess, 1, n - 1);
  // Narrow [lo, hi] to hold the answer: before(firsts[lo - 1]) and
  // !before(firsts[hi]).
  std::uint64_t lo = 1;
  std::uint64_t hi = n - 1;
  if (before(firsts[guess])) {
    lo = guess + 1;
    for (std::uint64_t step = 1; lo < hi; step *= 2) {
      if (!before(firsts[lo])) {
        hi = lo;
        break;
      }
      const std::uint64_t next = std::min(hi, lo + step);
      if (!before(firsts[next])) {
        hi = next;
        ++lo;
        break;
      }
      lo = next + 1;
    }
  } else {
    hi = guess;
    for (std::uint64_t step = 1; lo < hi; step *= 2) {
      if (before(firsts[hi - 1])) {
        lo = hi;
        break;
      }
      const std::uint64_t next = hi - 1 - std::min(hi - 1 - lo, step);
      if (before(firsts[next])) {
        lo = next + 1;
        --hi;
        break;
      }
      hi = next;
    }
  }
  const auto it = std::partition_point(firsts.begin() + static_cast<std::ptrdiff_t>(lo),
                                       firsts.begin() + static_cast<std::ptrdiff_t>(hi), before);
  return static_cast<std::uint64_t>(it - firsts.begin());
}

}  // namespace

IndexSegment::SearchWindow IndexSegment::summary_window(std::int64_t timestamp, bool upper) const {
  if (count_ > mapped_slots()) return {0, count_, count_ / 2};
  refresh_summary();
  // Page p is the first whose first entry is not before `timestamp`: the
  // bound is that entry, or lies after the first entry of page p - 1.
  const std::uint64_t page = summary_page(page_first_, timestamp, upper);
  if (page == 0) return {0, 0, 0};
  const std::uint64_t base = (page - 1) * kSummaryPage;
  SearchWindow w{base + 1, std::min(page * kSummaryPage, count_), 0};
  w.guess = w.lo + (w.hi - w.lo) / 2;
  if (page < page_first_.size()) {
    // Timestamps often advance evenly: the page's two ends place the bound
    // well enough that the search usually ends at its first probes.
    const std::int64_t first = page_first_[page - 1];
    const std::int64_t next = page_first_[page];
    if (first < next) {
      const std::uint64_t offset = scaled_distance(first, timestamp, next, kSummaryPage);
      w.guess = std::clamp(base + offset, w.lo, w.hi - 1);
    }
  }
  return w;
}

std::uint64_t IndexSegment::sparse_bound(std::int64_t timestamp, bool upper) const {
  if (!file_.mapped()) internal_fault("index segment must be open");
  const std::uint64_t slots = mapped_slots();
  // Whether the entry at `position` sorts before the bound; a slot past the
  // mapping sorts last.
  const auto before = [&](std::uint64_t position) {
    if (position >= slots) return false;
    const std::int64_t at = IndexEntry::timestamp_at(entry_ptr(position));
    return upper ? at <= timestamp : at < timestamp;
  };
  auto [lo, hi, guess] = summary_window(timestamp, upper);
  // The guess and its neighbour on the side the bound lies first; what
  // they rule out narrows the bisection, so the result is the same.
  if (lo < hi) {
    if (before(guess)) {
      lo = guess + 1;
      if (lo < hi && !before(lo)) return lo;
      if (lo < hi) ++lo;
    } else {
      hi = guess;
      if (lo < hi && before(hi - 1)) return hi;
      if (lo < hi) --hi;
    }
  }
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (before(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::vector<IndexEntry> IndexSegment::range_entries(std::int64_t from, std::int64_t to,
                                                    bool continuous) const {
  if (!file_.mapped()) internal_fault("index segment must be open");
  std::vector<IndexEntry> out;
  const std::uint64_t end = std::min(count_, mapped_slots());
  for (std::uint64_t pos = lower_bound(from, continuous); pos < end; ++pos) {
    const std::uint8_t* p = entry_ptr(pos);
    if (IndexEntry::timestamp_at(p) > to) break;
    if (!IndexEntry::reserved_is_zero(p)) continue;
    out.push_back(IndexEntry::decode_fields(p));
  }
  return out;
}

// ---- Growth and flushing ----

Status IndexSegment::grow() {
  const std::uint64_t new_size =
      std::min(saturating_mul<std::uint64_t>(file_size_, 2), max_file_size_);
  // A file already at (or, created larger, past) the maximum never shrinks.
  if (new_size <= file_size_) {
    return fail_invalid("index segment already at max_file_size ({})", max_file_size_);
  }
  if (Status grown = file_.grow(new_size); !grown) {
    // The file may have its new length even though no view reaches it.
    if (!file_.mapped()) dirty_.mark_changed();
    return grown;
  }
  file_size_ = new_size;
  capacity_ = index_capacity_for(new_size);
  dirty_.mark_changed();
  return {};
}

Status IndexSegment::flush() {
  // A clean segment has nothing the disk lacks: no msync, no fsync.
  if (dirty_.is_clean()) return {};
  KV_TRY(file_.flush_file(path_));
  dirty_.mark_flushed();
  return {};
}

}  // namespace kelvaran
