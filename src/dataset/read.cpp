// Point reads and whole-range reads. Records below the retention threshold
// count as absent; deleted and filler entries never yield anything.
#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "dataset/dataset.h"
#include "util/checked.h"
#include "util/prefetch.h"

namespace kelvaran {

namespace {

constexpr std::uint64_t kMaxBitmapBytes = 4u << 20;

// The start of a range read: raised to the threshold; nothing when the
// range lies wholly below it (or is empty).
std::optional<std::int64_t> effective_start(std::int64_t start, std::int64_t end,
                                            std::optional<std::int64_t> threshold) {
  const std::int64_t from = threshold ? std::max(start, *threshold) : start;
  if (end < from) return std::nullopt;
  return from;
}

}  // namespace

BlockCache* Dataset::walk_cache(WalkBlock& walk) {
  if (BlockCache* shared = cache_in_use(); shared != nullptr && shared->enabled()) return shared;
  // A budget below any block's size holds exactly the block inserted last.
  if (!walk.keeper) walk.keeper = std::make_unique<BlockCache>(1);
  return walk.keeper.get();
}

namespace {

// A sink that fills `record`; the Record-returning reads are built on the
// copy-once ones through it.
auto record_filler(Record& record) {
  return [&record](std::int64_t timestamp, std::size_t length) -> std::uint8_t* {
    static std::uint8_t empty_target;
    record.timestamp = timestamp;
    record.data.resize(length);
    return length == 0 ? &empty_target : record.data.data();
  };
}

}  // namespace

Status Dataset::check_same_directory() {
  if (!directory_) return {};
  if (!directory_gone_) {
    KV_ASSIGN(const std::optional<FileStat> now, stat_path(base_dir_));
    directory_gone_ = !now || !now->is_dir || now->device != directory_->first ||
                      now->inode != directory_->second;
  }
  if (directory_gone_) {
    return fail(ErrorKind::NotFound, "dataset {}/{} was dropped since it was opened", key_.name(),
                key_.dataset_type());
  }
  return {};
}

Result<Record> Dataset::read_checked_record(const IndexEntry& e, BlockCache* cache, HotBlock* hot) {
  KV_ASSIGN(DataSegment * segment, segments_.segment_for_offset(e.location.block_offset));
  const RecordLocation local = segment->local(e.location);
  // An entry rewritten while it was read can name the right block and
  // another record in it; every record carries its timestamp.
  Record got;
  KV_TRY(segment->read_record_into(segments_.cache_id(), local, cache, hot, record_filler(got)));
  if (got.timestamp != e.timestamp) {
    return fail_invalid("the record at timestamp {} holds timestamp {}", e.timestamp,
                        got.timestamp);
  }
  return got;
}

namespace {

Status copy_to_sink(const Record& record, RecordSink sink) {
  std::uint8_t* to = sink(record.timestamp, record.data.size());
  if (to == nullptr) return fail(record_sink_refused());
  std::copy(record.data.begin(), record.data.end(), to);
  return {};
}

}  // namespace

Status Dataset::read_entry_into(const IndexEntry& e, BlockCache* cache, HotBlock* hot,
                                RecordSink sink) {
  if (!read_only_) {
    KV_ASSIGN(DataSegment * segment, segments_.segment_for_offset(e.location.block_offset));
    const RecordLocation local = segment->local(e.location);
    return segment->read_record_into(segments_.cache_id(), local, cache, hot, sink);
  }
  KV_ASSIGN(const Record got, read_checked_record(e, cache, hot));
  return copy_to_sink(got, sink);
}

Result<std::optional<Record>> Dataset::read_taken_entry(const IndexEntry& taken, WalkBlock& walk) {
  bool again = false;
  return steady_read([&]() -> Result<std::optional<Record>> {
    std::optional<IndexEntry> e = taken;
    if (std::exchange(again, true)) {
      KV_ASSIGN(e, index_.lookup(taken.timestamp));
      if (!e || e->is_sentinel()) return std::nullopt;
    }
    KV_ASSIGN(Record got, read_checked_record(*e, walk_cache(walk), &walk.hot));
    return got;
  });
}

namespace {

// How much of a record a point read has fetched along with its cache hit:
// two lines hold the header and the data of a record of up to 116 bytes
// wherever it starts, and a larger one's copy streams the rest.
constexpr std::size_t kPointReadPrefetch = 128;

std::size_t block_hint_slot(std::uint64_t block_offset) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  return static_cast<std::size_t>((block_offset * kMul) >> 56) % kBlockHintSlots;
}

}  // namespace

Status Dataset::read_point_into(const IndexEntry& e, RecordSink sink) {
  BlockCache* cache = cache_in_use();
  if (read_only_ || cache == nullptr) return read_entry_into(e, cache, nullptr, sink);
  const std::size_t at = std::size_t{e.location.in_block} * kRecordAlign;
  // Where the block lay when a read last found it cached: its record's
  // lines are on their way while the segment and the cache are looked up.
  BlockHint& hint = block_hints_[block_hint_slot(e.location.block_offset)];
  if (hint.block_offset == e.location.block_offset)
    prefetch_lines(hint.bytes + at, kPointReadPrefetch);
  KV_ASSIGN(DataSegment * segment, segments_.segment_for_offset(e.location.block_offset));
  const RecordLocation local = segment->local(e.location);
  // A sealed block's hit, as the segment's read serves it, with the
  // record's lines on their way while the cache renews the entry; the open
  // block and a miss go the segment's way.
  if (segment->has_view() && segment->open_block() != local.block_offset) {
    const BlockKey key{segments_.cache_id(), segment->file_offset(), local.block_offset};
    if (const DecodedBlock hit = cache->get(key, at, kPointReadPrefetch)) {
      hint = {e.location.block_offset, reinterpret_cast<std::uintptr_t>(hit->data())};
      return copy_record_from_payload(*hit, local.in_block, sink, RecordBoundsText::Plain);
    }
  }
  return segment->read_record_into(segments_.cache_id(), local, cache, nullptr, sink);
}

Result<bool> Dataset::read_into(std::int64_t timestamp, RecordSink sink) {
  KV_ASSIGN(const std::optional<std::int64_t> threshold, retention_threshold_now());
  if (threshold && timestamp < *threshold) return false;
  KV_ASSIGN(const bool found, steady_read([&]() -> Result<bool> {
              KV_ASSIGN(const std::optional<IndexEntry> entry, index_.lookup(timestamp));
              if (!entry || entry->is_sentinel()) return false;
              KV_TRY(read_point_into(*entry, sink));
              return true;
            }));
  if (found) touch();
  return found;
}

Result<bool> Dataset::read_latest_into(RecordSink sink) {
  if (!latest_written_) return false;
  return read_into(*latest_written_, sink);
}

Result<std::optional<Record>> Dataset::read(std::int64_t timestamp) {
  Record record;
  KV_ASSIGN(const bool found, read_into(timestamp, record_filler(record)));
  if (!found) return std::nullopt;
  return record;
}

Result<std::optional<Record>> Dataset::read_latest() {
  if (!latest_written_) return std::nullopt;
  return read(*latest_written_);
}

Result<bool> Dataset::read_exist(std::int64_t timestamp) {
  KV_ASSIGN(const std::optional<std::int64_t> threshold, retention_threshold_now());
  if (threshold && timestamp < *threshold) return false;
  return steady_read([&]() -> Result<bool> {
    KV_ASSIGN(const std::optional<IndexEntry> entry, index_.lookup(timestamp));
    return entry && !entry->is_sentinel();
  });
}

Result<std::optional<std::uint32_t>> Dataset::read_length(std::int64_t timestamp) {
  KV_ASSIGN(const std::optional<std::int64_t> threshold, retention_threshold_now());
  if (threshold && timestamp < *threshold) return std::nullopt;
  KV_ASSIGN(const std::optional<std::uint32_t> length,
            steady_read([&]() -> Result<std::optional<std::uint32_t>> {
              KV_ASSIGN(const std::optional<IndexEntry> entry, index_.lookup(timestamp));
              if (!entry || entry->is_sentinel()) return std::nullopt;
              if (!read_only_) return segments_.read_length(entry->location, cache_in_use());
              // The length word has no timestamp beside it: the record is
              // read whole, as a point read reads it, to check the entry.
              KV_ASSIGN(const Record got, read_checked_record(*entry, cache_in_use(), nullptr));
              return static_cast<std::uint32_t>(got.data.size());
            }));
  if (length) touch();
  return length;
}

Result<Bytes> Dataset::query_exist(std::int64_t start, std::int64_t end) {
  if (end < start) return Bytes();
  const auto span = checked_sub(end, start);
  const auto count = span ? checked_add<std::int64_t>(*span, 1) : std::nullopt;
  if (!count) return fail_invalid("query_exist range overflow");
  const std::uint64_t bytes = (static_cast<std::uint64_t>(*count) + 7) / 8;
  if (bytes > kMaxBitmapBytes) {
    return fail_invalid("query_exist bitmap exceeds 4 MiB limit: {} bytes", bytes);
  }
  Bytes bitmap(bytes, 0);
  KV_ASSIGN(const std::optional<std::int64_t> threshold, retention_threshold_now());
  const std::optional<std::int64_t> from = effective_start(start, end, threshold);
  if (!from) return bitmap;
  KV_ASSIGN(const std::vector<IndexEntry> entries,
            steady_read([&] { return index_.range_entries(*from, end); }));
  for (const IndexEntry& e : entries) {
    if (e.is_sentinel()) continue;
    // Bit i stands for start + i, whatever the threshold did to the range.
    const auto i = static_cast<std::uint64_t>(e.timestamp) - static_cast<std::uint64_t>(start);
    bitmap[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return bitmap;
}

// The decoded block that holds a sealed entry, when the walk has it: the
// pinned one, else the hot one (then pinned). Null for an open block or one
// not decoded yet.
const PooledBytes* Dataset::walk_block_for(const IndexEntry& e, WalkBlock& walk) {
  const std::uint64_t offset = e.location.block_offset;
  if (walk.pinned && walk.pinned_offset == offset) return walk.pinned.get();
  if (DecodedBlock block = walk.hot.get(block_key_of(offset))) {
    walk.pinned = std::move(block);
    walk.pinned_offset = offset;
    return walk.pinned.get();
  }
  return nullptr;
}

namespace {

// How many blocks a walk has decoded ahead at most: two keep two helpers
// busy while the walk serves one block.
constexpr std::size_t kDecodeAheadBlocks = 2;
// How many cached blocks a look for the next one to decode passes over.
constexpr int kDecodeAheadLooks = 4;

}  // namespace

const PooledBytes* Dataset::walk_block_ahead(const IndexEntry& e, WalkBlock& walk) {
  const std::uint64_t offset = e.location.block_offset;
  const BlockKey key = block_key_of(offset);
  const auto found = std::find_if(walk.ahead.begin(), walk.ahead.end(),
                                  [&](const auto& a) { return a->key() == key; });
  if (found == walk.ahead.end()) return nullptr;
  // Blocks the walk passed over are dropped with it.
  DecodedBlock block = (*found)->take();
  walk.ahead.erase(walk.ahead.begin(), found + 1);
  if (!block) return nullptr;
  BlockCache* cache = walk_cache(walk);
  if (DecodedBlock kept = cache->insert(key, block)) block = std::move(kept);
  walk.hot.store(key, block);
  walk.pinned = std::move(block);
  walk.pinned_offset = offset;
  start_decode_ahead(offset, walk);
  return walk.pinned.get();
}

// Tops the walk's blocks decoded ahead up, from the last one queued (else
// `block_offset`, the block the walk is in) on, within its data segment:
// forward the blocks stored next, backward the one holding the entry before
// the current block's first record (one only: the block before that is
// known once this one is decoded). Cached blocks are passed over. Nothing is
// started when the dataset is read-only: its reads are taken between two
// looks at the writer's words, which a copy made here would not be.
void Dataset::start_decode_ahead(std::uint64_t block_offset, WalkBlock& walk) {
  if (read_only_ || walk.ahead.size() >= kDecodeAheadBlocks) return;
  const Result<DataSegment*> found = segments_.segment_for_offset(block_offset);
  if (!found) return;
  const DataSegment& segment = **found;
  const std::uint64_t base = segment.file_offset();
  std::uint64_t from = block_offset;
  if (!walk.ahead.empty())
    from = walk.ahead.back()->key().segment_start + walk.ahead.back()->key().block_offset;
  for (int look = 0; look < kDecodeAheadLooks && walk.ahead.size() < kDecodeAheadBlocks; ++look) {
    if (from < base || segment_start_of(from) != segment_start_of(block_offset)) return;
    std::uint64_t next = 0;
    if (!walk.backward) {
      const std::optional<DataSegment::SealedBlock> here = segment.sealed_block(from - base, false);
      if (!here) return;
      next = base + here->next_offset;
    } else {
      if (from != block_offset || !walk.pinned || walk.pinned_offset != block_offset ||
          walk.pinned->size() < kRecordHeaderLen) {
        return;
      }
      const std::int64_t first = load_i64(walk.pinned->data() + kRecordTimestampOffset);
      if (first == std::numeric_limits<std::int64_t>::min()) return;
      const Result<std::optional<IndexHit>> before =
          index_.last_in_range(std::numeric_limits<std::int64_t>::min(), first - 1, std::nullopt);
      if (!before || !*before || (*before)->entry.is_sentinel()) return;
      next = (*before)->entry.location.block_offset;
      if (next < base || next >= block_offset) return;
    }
    if (segment_start_of(next) != segment_start_of(block_offset)) return;
    from = next;
    const BlockKey key = block_key_of(next);
    if (walk_cache(walk)->contains(key)) {
      if (walk.backward) return;
      continue;
    }
    std::optional<DataSegment::SealedBlock> sealed = segment.sealed_block(next - base, true);
    if (!sealed) return;
    std::shared_ptr<DecodeAhead> ahead =
        DecodeAhead::start(key, std::move(sealed->stored),
                           std::to_underlying(segment.compress_type()), sealed->max_raw);
    if (!ahead) return;
    try {
      walk.ahead.push_back(std::move(ahead));
    } catch (const std::bad_alloc&) {
      return;  // the walk decodes the block itself when it gets there
    }
    if (walk.backward) return;
  }
}

Result<bool> Dataset::read_walk_record_into(const IndexEntry& e, WalkBlock& walk, RecordSink sink) {
  if (e.is_sentinel()) return false;
  if (read_only_) {
    KV_ASSIGN(const std::optional<Record> got, read_taken_entry(e, walk));
    if (!got) return false;
    KV_TRY(copy_to_sink(*got, sink));
    return true;
  }
  if (const PooledBytes* block = walk_block_for(e, walk)) {
    KV_TRY(copy_record_from_payload(*block, e.location.in_block, sink));
    return true;
  }
  if (const PooledBytes* block = walk_block_ahead(e, walk)) {
    KV_TRY(copy_record_from_payload(*block, e.location.in_block, sink));
    return true;
  }
  KV_TRY(read_entry_into(e, walk_cache(walk), &walk.hot, sink));
  // The block just read is the hot one now: pinned, the walk's next entries
  // of it cost no weak-handle upgrade, and the backward look finds its first
  // record.
  if (DecodedBlock block = walk.hot.get(block_key_of(e.location.block_offset))) {
    walk.pinned = std::move(block);
    walk.pinned_offset = e.location.block_offset;
  }
  start_decode_ahead(e.location.block_offset, walk);
  return true;
}

Result<std::optional<Record>> Dataset::read_walk_record(const IndexEntry& e, WalkBlock& walk) {
  Record record;
  KV_ASSIGN(const bool found, read_walk_record_into(e, walk, record_filler(record)));
  if (!found) return std::nullopt;
  return record;
}

Result<std::optional<std::uint32_t>> Dataset::read_walk_length(const IndexEntry& e,
                                                               WalkBlock& walk) {
  if (e.is_sentinel()) return std::nullopt;
  if (read_only_) {
    // As read_length: the record is read whole to check the entry.
    KV_ASSIGN(const std::optional<Record> got, read_taken_entry(e, walk));
    if (!got) return std::nullopt;
    return static_cast<std::uint32_t>(got->data.size());
  }
  if (const PooledBytes* block = walk_block_for(e, walk)) {
    KV_ASSIGN(const std::uint32_t length, read_length_from_payload(*block, e.location.in_block));
    return length;
  }
  KV_ASSIGN(DataSegment * segment, segments_.segment_for_offset(e.location.block_offset));
  const RecordLocation local = segment->local(e.location);
  return segment->read_length_with_hot_block(segments_.cache_id(), local, walk_cache(walk),
                                             walk.hot);
}

// Reads every entry of [start, end] through one walk: `reserve(n)` hears how
// many entries there are, then `add(entry, walk)` reads each and returns
// whether it yielded.
template <class Reserve, class Add>
Status Dataset::walk_range(std::int64_t start, std::int64_t end, Reserve reserve, Add add) {
  KV_ASSIGN(const std::optional<std::int64_t> threshold, retention_threshold_now());
  const std::optional<std::int64_t> from = effective_start(start, end, threshold);
  if (!from) return {};
  KV_ASSIGN(const std::vector<IndexEntry> entries,
            steady_read([&] { return index_.range_entries(*from, end); }));
  reserve(entries.size());
  WalkBlock walk;
  bool read_any = false;
  Status status;
  for (const IndexEntry& e : entries) {
    Result<bool> added = add(e, walk);
    if (!added) {
      status = fail(std::move(added).error());
      break;
    }
    read_any = read_any || *added;
  }
  if (read_any) touch();
  return status;
}

Result<std::uint64_t> Dataset::query_all_into(std::int64_t start, std::int64_t end,
                                              RecordSink sink) {
  std::uint64_t count = 0;
  KV_TRY(walk_range(
      start, end, [](std::size_t) {},
      [&](const IndexEntry& e, WalkBlock& walk) -> Result<bool> {
        KV_ASSIGN(const bool found, read_walk_record_into(e, walk, sink));
        if (found) ++count;
        return found;
      }));
  return count;
}

Result<std::vector<Record>> Dataset::query_all(std::int64_t start, std::int64_t end) {
  std::vector<Record> out;
  KV_TRY(walk_range(
      start, end, [&](std::size_t n) { out.reserve(n); },
      [&](const IndexEntry& e, WalkBlock& walk) -> Result<bool> {
        if (e.is_sentinel()) return false;
        Record& record = out.emplace_back();
        const Result<bool> found = read_walk_record_into(e, walk, record_filler(record));
        // Read-only, an entry deleted while the walk read it yields nothing.
        if (!found || !*found) out.pop_back();
        return found;
      }));
  return out;
}

Result<std::vector<RecordLength>> Dataset::query_length_all(std::int64_t start, std::int64_t end) {
  std::vector<RecordLength> out;
  KV_TRY(walk_range(
      start, end, [&](std::size_t n) { out.reserve(n); },
      [&](const IndexEntry& e, WalkBlock& walk) -> Result<bool> {
        KV_ASSIGN(const std::optional<std::uint32_t> length, read_walk_length(e, walk));
        if (!length) return false;
        out.push_back(RecordLength{e.timestamp, *length});
        return true;
      }));
  return out;
}

Result<std::vector<IndexEntry>> Dataset::index_entries_in_range(std::int64_t start,
                                                                std::int64_t end) {
  KV_ASSIGN(const std::optional<std::int64_t> threshold, retention_threshold_now());
  const std::optional<std::int64_t> from = effective_start(start, end, threshold);
  if (!from) return std::vector<IndexEntry>();
  return steady_read([&] { return index_.range_entries(*from, end); });
}

Result<Record> Dataset::read_entry(const IndexEntry& entry) {
  if (!read_only_) {
    KV_ASSIGN(DataSegment * segment, segments_.segment_for_offset(entry.location.block_offset));
    const RecordLocation local = segment->local(entry.location);
    return segment->read_record(segments_.cache_id(), local, cache_in_use());
  }
  return steady_read([&] { return read_checked_record(entry, cache_in_use(), nullptr); });
}

// ---- Handle operations ----

Result<std::optional<Record>> DatasetHandle::read(std::int64_t timestamp) {
  return with_open_dataset([&](Dataset& d) { return d.read(timestamp); });
}

Result<std::optional<Record>> DatasetHandle::read_latest() {
  return with_open_dataset([&](Dataset& d) { return d.read_latest(); });
}

Result<bool> DatasetHandle::read_into(std::int64_t timestamp, RecordSink sink) {
  Shared& shared = *shared_;
  shared.entry_hint.load().prefetch(timestamp);
  return with_open_dataset([&](Dataset& d) {
    Result<bool> found = d.read_into(timestamp, sink);
    shared.entry_hint.store(d.index_.lookup_hint());
    return found;
  });
}

Result<bool> DatasetHandle::read_latest_into(RecordSink sink) {
  return with_open_dataset([&](Dataset& d) { return d.read_latest_into(sink); });
}

Result<std::uint64_t> DatasetHandle::query_all_into(std::int64_t start, std::int64_t end,
                                                    RecordSink sink) {
  return with_open_dataset([&](Dataset& d) { return d.query_all_into(start, end, sink); });
}

Result<bool> DatasetHandle::read_exist(std::int64_t timestamp) {
  return with_open_dataset([&](Dataset& d) { return d.read_exist(timestamp); });
}

Result<std::optional<std::uint32_t>> DatasetHandle::read_length(std::int64_t timestamp) {
  return with_open_dataset([&](Dataset& d) { return d.read_length(timestamp); });
}

Result<Bytes> DatasetHandle::query_exist(std::int64_t start, std::int64_t end) {
  return with_open_dataset([&](Dataset& d) { return d.query_exist(start, end); });
}

Result<std::vector<Record>> DatasetHandle::query_all(std::int64_t start, std::int64_t end) {
  return with_open_dataset([&](Dataset& d) { return d.query_all(start, end); });
}

Result<std::vector<RecordLength>> DatasetHandle::query_length_all(std::int64_t start,
                                                                  std::int64_t end) {
  return with_open_dataset([&](Dataset& d) { return d.query_length_all(start, end); });
}

Result<std::vector<IndexEntry>> DatasetHandle::index_entries_in_range(std::int64_t start,
                                                                      std::int64_t end) {
  return with_open_dataset([&](Dataset& d) { return d.index_entries_in_range(start, end); });
}

Result<Record> DatasetHandle::read_entry(const IndexEntry& entry) {
  return with_open_dataset([&](Dataset& d) { return d.read_entry(entry); });
}

}  // namespace kelvaran
