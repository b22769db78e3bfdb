// Reads of a data segment (the open raw block straight from the mapping,
// sealed blocks through the block cache and the caller's hot-block slot) and
// the two in-place changes of the open block's last record.
#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "codec.h"
#include "segment/data.h"
#include "util/byte_reader.h"
#include "util/checked.h"
#include "util/log.h"
#include "util/mmap.h"
#include "util/second_look.h"
#include "util/test_hook.h"

namespace kelvaran {

struct DataSegment::BlockView {
  BlockHeader header;
  bool compressed = false;
  ByteSpan payload;  // inside the mapping
};

Result<DataSegment::BlockView> DataSegment::read_block(std::uint64_t block_offset) const {
  if (!has_view()) return fail(ErrorKind::Mmap, "segment is closed, cannot read");
  const ByteSpan view = file_.view().bytes();
  // Offsets come from the index or the file: bound them before any read.
  const auto position = checked_add(data_start_, block_offset);
  if (!position) {
    return fail_invalid("block offset {} lies outside the {}-byte segment file", block_offset,
                        view.size());
  }
  KV_ASSIGN(const BlockHeader h, BlockHeader::read(view, *position));
  const bool sealed = (h.flags & BlockHeader::kSealed) != 0;
  const bool compressed = (h.flags & BlockHeader::kCompressed) != 0;
  if (sealed != compressed) {
    return fail_invalid("invalid block flags: SEALED and COMPRESSED must be paired ({:#x})",
                        h.flags);
  }
  if ((h.flags & BlockHeader::kSingleRecord) != 0 && !sealed) {
    return fail_invalid("invalid block flags: SINGLE_RECORD requires SEALED|COMPRESSED ({:#x})",
                        h.flags);
  }
  const Result<ByteSpan> payload =
      ByteReader(view, "data segment").span(*position + BlockHeader::kSize, h.payload_size);
  if (!payload) {
    return fail_invalid(
        "block payload at offset {} ({} bytes) extends beyond the {}-byte segment file",
        block_offset, h.payload_size, view.size());
  }
  return BlockView{h, sealed, *payload};
}

// The words are read from the file rather than the view: a reader that
// settled a cut-short seal in its own memory may hold the header's page as
// a private copy, which no longer shows the writer's stores. A read also
// orders the block bytes read after or before it.
std::optional<DataSegment::WriterMark> DataSegment::writer_mark() const {
  std::array<std::uint8_t, (kStateOpenBlockOffset - kStateWriteEnd + 1) * sizeof(std::uint64_t)>
      words{};
  const Result<std::size_t> got =
      file_.file().read_at(state_at_ + kStateWriteEnd * sizeof(std::uint64_t), words);
  if (!got || *got != words.size()) return std::nullopt;
  return WriterMark{
      load_u64(words.data()),
      load_u64(words.data() + (kStateOpenBlockOffset - kStateWriteEnd) * sizeof(std::uint64_t))};
}

// The offset (from the data start) below which a writer that published
// `mark` changes nothing: its open block, or its write end when none is
// open. Nothing while the open-block word lies at or past the write end:
// a seal has staged its copy and moves it over the raw block, whose offset
// the words no longer give (or a new open block is being started).
std::optional<std::uint64_t> DataSegment::steady_below(const WriterMark& mark) const {
  if (mark.open_block == kNoOpenBlock) {
    return mark.write_end > data_start_ ? mark.write_end - data_start_ : 0;
  }
  const auto at = checked_add(data_start_, mark.open_block);
  if (!at || *at >= mark.write_end) return std::nullopt;
  return mark.open_block;
}

// Whether what was read of the block at `block_offset` between the two marks
// is what the writer wrote: nothing the writer publishes moved while it was
// read, or the block lies wholly below where the writer was at both ends.
bool DataSegment::read_was_steady(std::uint64_t block_offset,
                                  const std::optional<WriterMark>& before,
                                  const std::optional<WriterMark>& after) const {
  if (!before || !after) return false;
  // Nothing changed since the open: what the reader settled stands.
  if (*before == opened_mark_ && *after == opened_mark_) return true;
  const std::optional<std::uint64_t> from = steady_below(*before);
  if (!from) return false;
  if (*before == *after) return true;
  const std::optional<std::uint64_t> to = steady_below(*after);
  return to && block_offset < std::min(*from, *to);
}

std::int64_t DataSegment::correction_count(std::uint64_t block_offset) const {
  std::array<std::uint8_t, sizeof(std::uint32_t)> word{};
  const auto at = checked_add(data_start_, block_offset);
  const auto word_at =
      at ? checked_add<std::uint64_t>(*at, BlockHeader::kCorrectionsOffset) : std::nullopt;
  if (!word_at) return kNoCorrectionCount;
  test_hook::pass(test_hook::Point::CorrectionCountRead);
  const Result<std::size_t> got = file_.file().read_at(*word_at, word);
  if (!got || *got != word.size()) return kNoCorrectionCount;
  return load_u32(word.data());
}

namespace {

std::unexpected<Error> moved_while_read(std::uint64_t block_offset) {
  return fail_invalid("block at offset {} changed while it was read", block_offset);
}

}  // namespace

Status DataSegment::wait_out_correction(std::uint64_t block_offset, std::uint32_t count) const {
  if (stopped_correction_ && stopped_correction_->block_offset == block_offset &&
      stopped_correction_->count == count) {
    return {};
  }
  test_hook::pass(test_hook::Point::CorrectionSeenUnderWay);
  // A correction takes the writer microseconds, but a writer the system
  // does not schedule for a while (a loaded machine) looks exactly like one
  // a kill stopped: after the second looks the count is watched for about a
  // second more before it is taken as stopped for good. That wait is paid
  // once per segment opened, and only beside a file a kill left that way.
  SecondLooks looks(SecondLooks::kPatientLooks);
  while (looks.pause_before_next()) {
    if (correction_count(block_offset) != count) return moved_while_read(block_offset);
  }
  stopped_correction_ = StoppedCorrection{block_offset, count};
  return {};
}

// `extract(payload, plain_hit)` pulls the record out of a raw payload;
// plain_hit marks the one path that reports bounds without "hot block: ".
template <class Extract>
auto DataSegment::read_via(std::uint64_t cache_id, RecordLocation location, BlockCache* cache,
                           HotBlock* hot, Extract extract) const
    -> decltype(extract(ByteSpan(), true)) {
  if (!has_view()) return fail(ErrorKind::Mmap, "segment is closed, cannot read");
  // Only sealed blocks are ever decoded, and a sealed block never changes
  // (writes drop the entries they make stale): a block held decoded is
  // served without reading its header from the mapping again.
  const BlockKey key{cache_id, file_offset_, location.block_offset};
  const bool open_block = state_.open_block && *state_.open_block == location.block_offset;
  if (hot != nullptr && !open_block) {
    if (DecodedBlock live = hot->get(key)) return extract(*live, false);
  }
  if (cache != nullptr && !open_block) {
    if (DecodedBlock hit = cache->get(key)) {
      if (hot != nullptr) hot->store(key, hit);
      return extract(*hit, hot == nullptr);
    }
  }

  // Read-only beside a writer: the block is read between two looks at the
  // writer's words, and nothing read while the writer moved it is served
  // or cached (the reading dataset reads again).
  const std::optional<WriterMark> before = read_only_ ? writer_mark() : std::nullopt;
  auto steady = [&] {
    return !read_only_ || read_was_steady(location.block_offset, before, writer_mark());
  };
  KV_ASSIGN(BlockView block, read_block(location.block_offset));
  // A raw block is an open one, whose last record the writer may be
  // rewriting in place: its correction count is read, and then the header
  // again, so that what is copied follows the count. A header that says
  // compressed needs no count: only a seal makes a raw block compressed,
  // and the writer's words tell a seal under way.
  std::int64_t corrections = kNoCorrectionCount;
  if (read_only_ && !block.compressed) {
    corrections = correction_count(location.block_offset);
    KV_ASSIGN(block, read_block(location.block_offset));
  }
  // The open block changes with every write: read in place, never cached.
  if (!block.compressed) {
    ByteSpan payload = block.payload;
    // A reader may have settled its open block past the header at open (a
    // rewrite of the last record that a kill cut short), writing nothing:
    // its own size holds where the header falls short of it.
    if (open_block && read_only_ && state_.open_payload > payload.size()) {
      KV_ASSIGN(payload, ByteReader(file_.view().bytes(), "data segment")
                             .span(data_start_ + location.block_offset + BlockHeader::kSize,
                                   state_.open_payload));
    }
    if (!read_only_) return extract(payload, false);
    if (corrections == kNoCorrectionCount) return moved_while_read(location.block_offset);
    if (CorrectionCount::under_way(static_cast<std::uint32_t>(corrections))) {
      KV_TRY(wait_out_correction(location.block_offset, static_cast<std::uint32_t>(corrections)));
      // The count stood odd on every look: the record is read as a reopen
      // of the file reads it, from two copies that must match.
      const Bytes first(payload.begin(), payload.end());
      const bool same = std::equal(first.begin(), first.end(), payload.begin());
      order_mapped_loads();
      if (!same || correction_count(location.block_offset) != corrections || !steady()) {
        return moved_while_read(location.block_offset);
      }
      return extract(first, false);
    }
    auto got = extract(payload, false);
    order_mapped_loads();
    if (correction_count(location.block_offset) != corrections || !steady()) {
      return moved_while_read(location.block_offset);
    }
    return got;
  }
  const std::uint64_t max_raw = std::min<std::uint64_t>(block.header.uncompressed_size,
                                                        max_raw_payload_size(block.header.flags));
  Result<PooledBytes> decoded = decompress_block_pooled(block.payload, compress_type_, max_raw);
  if (!steady()) return moved_while_read(location.block_offset);
  KV_ASSIGN(PooledBytes raw, std::move(decoded));
  if (cache == nullptr) return extract(raw, false);
  DecodedBlock fresh = make_decoded_block(std::move(raw));
  DecodedBlock kept = cache->insert(key, fresh);
  if (!kept) kept = std::move(fresh);
  // A weak handle to a block only this read holds would die at once.
  if (hot != nullptr && cache->enabled()) hot->store(key, kept);
  return extract(*kept, false);
}

std::optional<DataSegment::SealedBlock> DataSegment::sealed_block(std::uint64_t block_offset,
                                                                  bool with_payload) const {
  if (read_only_ || !has_view()) return std::nullopt;
  if (state_.open_block && *state_.open_block == block_offset) return std::nullopt;
  if (block_offset >= state_.used) return std::nullopt;
  const Result<BlockView> block = read_block(block_offset);
  if (!block || !block->compressed) return std::nullopt;
  SealedBlock found;
  found.max_raw = std::min<std::uint64_t>(block->header.uncompressed_size,
                                          max_raw_payload_size(block->header.flags));
  found.next_offset = block_offset + BlockHeader::kSize + block->payload.size();
  if (!with_payload) return found;
  try {
    // A descriptor of the decode's own, closed once it has read: a walk
    // holds at most one for each block it has queued.
    if (Result<File> second = file_.file().duplicate()) {
      found.stored.file = std::make_shared<const File>(std::move(*second));
      found.stored.at = data_start_ + block_offset + BlockHeader::kSize;
      found.stored.length = block->payload.size();
    } else {
      found.stored.bytes = PooledBytes::copy_of(block->payload);
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return found;
}

namespace {

RecordBoundsText text_for(bool plain_hit) {
  return plain_hit ? RecordBoundsText::Plain : RecordBoundsText::HotBlock;
}

// Flag bits that make a block sealed or compressed; an open block has neither.
constexpr std::uint16_t kSealedOrCompressed = BlockHeader::kSealed | BlockHeader::kCompressed;

std::unexpected<Error> mmap_not_open() { return fail(ErrorKind::Mmap, "segment mmap not open"); }

std::uint64_t floor_at_zero(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

Result<Record> DataSegment::read_record(std::uint64_t cache_id, RecordLocation location,
                                        BlockCache* cache) const {
  return read_via(cache_id, location, cache, nullptr, [&](ByteSpan payload, bool plain_hit) {
    return read_record_from_payload(payload, location.in_block, text_for(plain_hit));
  });
}

Result<std::uint32_t> DataSegment::read_length(std::uint64_t cache_id, RecordLocation location,
                                               BlockCache* cache) const {
  return read_via(cache_id, location, cache, nullptr, [&](ByteSpan payload, bool plain_hit) {
    return read_length_from_payload(payload, location.in_block, text_for(plain_hit));
  });
}

Result<Record> DataSegment::read_record_with_hot_block(std::uint64_t cache_id,
                                                       RecordLocation location, BlockCache* cache,
                                                       HotBlock& hot) const {
  return read_via(cache_id, location, cache, &hot, [&](ByteSpan payload, bool plain_hit) {
    return read_record_from_payload(payload, location.in_block, text_for(plain_hit));
  });
}

Result<std::uint32_t> DataSegment::read_length_with_hot_block(std::uint64_t cache_id,
                                                              RecordLocation location,
                                                              BlockCache* cache,
                                                              HotBlock& hot) const {
  return read_via(cache_id, location, cache, &hot, [&](ByteSpan payload, bool plain_hit) {
    return read_length_from_payload(payload, location.in_block, text_for(plain_hit));
  });
}

Status DataSegment::read_record_into(std::uint64_t cache_id, RecordLocation location,
                                     BlockCache* cache, HotBlock* hot, RecordSink sink) const {
  return read_via(cache_id, location, cache, hot, [&](ByteSpan payload, bool plain_hit) {
    return copy_record_from_payload(payload, location.in_block, sink, text_for(plain_hit));
  });
}

// ---- In-place changes ----

namespace {

// The span of a correction, as the header's correction count shows it: odd
// from construction (before any byte of the record changes) until
// destruction (after the last header and state word), on every way out.
// Starts from the count the header holds; an odd one a kill left is taken
// as ended.
class CorrectionWindow {
 public:
  explicit CorrectionWindow(MutByteSpan header)
      : header_(header), start_(CorrectionCount::settled(CorrectionCount::load(header))) {
    CorrectionCount::store(header_, start_ + 1);
    // The odd count before any byte of the rewrite.
    order_mapped_stores();
  }
  ~CorrectionWindow() { CorrectionCount::store(header_, start_ + 2); }
  CorrectionWindow(const CorrectionWindow&) = delete;
  CorrectionWindow& operator=(const CorrectionWindow&) = delete;

 private:
  MutByteSpan header_;
  std::uint32_t start_;
};

}  // namespace

// What each in-place change says when the target is refused. An empty text
// leaves that check to the next one (or to the block header's reader).
struct DataSegment::LastRecordTexts {
  std::string_view position_overflow;
  std::string_view header_outside;
  std::string_view not_last_block;
  std::string_view not_pending;
  std::string_view not_raw;
  std::string_view sizes_differ;  // payload and uncompressed size of the raw block
  std::string_view not_last_record;
};

struct DataSegment::LastRecord {
  std::uint64_t position = 0;  // absolute offset of the block header
  BlockHeader header;
  std::uint64_t payload = 0;    // header.payload_size
  std::uint64_t record_at = 0;  // absolute offset of the record header
  std::uint32_t old_len = 0;
  std::uint64_t old_size = 0;  // aligned size of the record as it is
};

Result<DataSegment::LastRecord> DataSegment::find_open_last_record(
    std::uint64_t block_offset, std::uint16_t in_block, const LastRecordTexts& texts) const {
  if (!has_view()) return mmap_not_open();
  const ByteReader view(file_.view().bytes(), "data segment");
  LastRecord last;
  const auto position = checked_add(data_start_, block_offset);
  if (!position) return fail_invalid("{}", texts.position_overflow);
  last.position = *position;
  if (!texts.header_outside.empty() && !view.fits(last.position, BlockHeader::kSize)) {
    return fail_invalid("{}", texts.header_outside);
  }
  KV_ASSIGN(last.header, BlockHeader::read(view.view(), last.position));
  last.payload = last.header.payload_size;
  if (block_offset + BlockHeader::kSize + last.payload != state_.used) {
    return fail_invalid("{}", texts.not_last_block);
  }
  if (!state_.open_block || *state_.open_block != block_offset) {
    return fail_invalid("{}", texts.not_pending);
  }
  if ((last.header.flags & kSealedOrCompressed) != 0) return fail_invalid("{}", texts.not_raw);
  if (!texts.sizes_differ.empty() && last.payload != last.header.uncompressed_size) {
    return fail_invalid("{}", texts.sizes_differ);
  }
  const std::uint64_t slot = std::uint64_t{in_block} * kRecordAlign;
  last.record_at = last.position + BlockHeader::kSize + slot;
  const Result<std::uint32_t> old_len = view.u32(last.record_at + kRecordLenOffset);
  if (!view.fits(last.record_at, kRecordHeaderLen) || !old_len) {
    return fail_invalid("cannot read record header");
  }
  last.old_len = *old_len;
  KV_ASSIGN(last.old_size, checked_record_size(last.old_len));
  if (slot + last.old_size != last.payload) return fail_invalid("{}", texts.not_last_record);
  return last;
}

Status DataSegment::correction_write(std::uint64_t block_offset, std::uint16_t in_block,
                                     ByteSpan data) {
  static constexpr LastRecordTexts kTexts{
      .position_overflow = "correction write: target block is not the last in segment",
      .header_outside = {},
      .not_last_block = "correction write: target block is not the last in segment",
      .not_pending = "correction write: target block is not pending",
      .not_raw = "correction write: target block is sealed or compressed, not supported",
      .sizes_differ = {},
      .not_last_record = "correction write: target record is not the last in block",
  };
  KV_ASSIGN(const LastRecord last, find_open_last_record(block_offset, in_block, kTexts));
  const BlockHeader& bh = last.header;
  const std::uint64_t payload = last.payload;
  const std::uint64_t old_size = last.old_size;
  const std::uint32_t old_len = last.old_len;
  KV_ASSIGN(const std::uint64_t new_size, checked_record_size(data.size()));
  const std::int64_t diff =
      static_cast<std::int64_t>(new_size) - static_cast<std::int64_t>(old_size);
  const std::int64_t new_payload = static_cast<std::int64_t>(payload) + diff;
  const std::int64_t new_uncompressed = static_cast<std::int64_t>(bh.uncompressed_size) + diff;
  if (new_payload < 0 || new_uncompressed < 0) {
    return fail_invalid("correction write: negative block size");
  }
  constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  if (new_payload > kU32Max || new_uncompressed > kU32Max) {
    return fail_invalid("correction write: block size exceeds u32");
  }
  if (static_cast<std::uint64_t>(new_payload) > kPendingBlockCapacity) {
    return fail_invalid("correction write: oversized record requires exclusive block");
  }
  if (diff > 0 && file_size_ < last.position + BlockHeader::kSize + payload +
                                   static_cast<std::uint64_t>(diff)) {
    return fail(Error::segment_full());
  }

  KV_ASSIGN(MutByteSpan header, view_range(last.position, BlockHeader::kSize));
  KV_TRY(view_range(last.record_at, new_size));
  // Nothing else a reader can watch need change (a rewrite at the same
  // size changes no word): the count is odd from before the first byte to
  // after the last word.
  const CorrectionWindow window(header);
  // The stored timestamp stays: only the length, the data and the padding.
  const DataBlocks engine = blocks();
  KV_TRY(engine.put_record_length(last.record_at, data.size()));
  // In two halves, with a point between them for the tests; the same
  // bytes in the same order.
  const std::size_t half = data.size() / 2;
  KV_TRY(engine.put_record_data(last.record_at, 0, data.first(half)));
  test_hook::pass(test_hook::Point::CorrectionHalfCopied);
  KV_TRY(engine.put_record_data(last.record_at, half, data.subspan(half)));
  KV_TRY(engine.pad_record(last.record_at, data.size(), new_size));
  test_hook::pass(test_hook::Point::LastRecordRewritten);
  KV_TRY(engine.store_sizes(last.position, static_cast<std::uint64_t>(new_payload), bh.record_count,
                            static_cast<std::uint64_t>(new_uncompressed)));
  state_.used = floor_at_zero(static_cast<std::int64_t>(state_.used) + diff);
  state_.raw_bytes = floor_at_zero(static_cast<std::int64_t>(state_.raw_bytes) +
                                   static_cast<std::int64_t>(data.size()) - std::int64_t{old_len});
  state_.open_payload = floor_at_zero(static_cast<std::int64_t>(state_.open_payload) + diff);
  return persist_pending_state();
}

Result<std::uint32_t> DataSegment::append_to_record(std::uint64_t block_offset,
                                                    std::uint16_t in_block, ByteSpan extra) {
  static constexpr LastRecordTexts kTexts{
      .position_overflow = "block header out of bounds",
      .header_outside = "block header out of bounds",
      .not_last_block = "append: target block is not the last in segment",
      .not_pending = "append: target block is not pending",
      .not_raw = "append: target block is sealed or compressed",
      .sizes_differ = "append: pending raw payload_size != uncompressed_size",
      .not_last_record = "append: target record is not the last in block",
  };
  KV_ASSIGN(const LastRecord last, find_open_last_record(block_offset, in_block, kTexts));
  const BlockHeader& bh = last.header;
  const std::uint64_t payload = last.payload;
  const std::uint64_t old_size = last.old_size;
  const std::uint32_t old_len = last.old_len;
  const std::uint64_t block_end = last.position + BlockHeader::kSize + payload;
  const std::uint64_t new_len = std::uint64_t{old_len} + extra.size();
  KV_ASSIGN(const std::uint64_t new_size, checked_record_size(new_len));
  if (new_size > kPendingBlockCapacity) {
    return fail_invalid("append: final record exceeds pending block capacity");
  }
  const std::uint64_t growth = new_size - old_size;
  if (file_size_ < block_end + growth) return fail(Error::segment_full());
  const std::uint64_t new_payload = payload + growth;
  if (new_payload > std::numeric_limits<std::uint32_t>::max()) {
    return fail_invalid("append block payload overflow");
  }
  if (new_payload > kPendingBlockCapacity) {
    return fail_invalid("append: aggregated block payload exceeds pending block capacity");
  }

  KV_TRY(view_range(last.position, BlockHeader::kSize));
  KV_TRY(view_range(last.record_at, new_size));
  // The new bytes land past the record's end first and the length word
  // last: a writer that dies partway leaves the record as it was, not a
  // longer one ending in whatever the file held there.
  const DataBlocks engine = blocks();
  KV_TRY(engine.put_record_data(last.record_at, old_len, extra));
  KV_TRY(engine.pad_record(last.record_at, new_len, new_size));
  // A reader beside the writer that finds the new length finds the bytes
  // it covers; one that finds the old length copies only bytes the append
  // leaves alone. So an append needs no correction count.
  order_mapped_stores();
  KV_TRY(engine.put_record_length(last.record_at, new_len));
  test_hook::pass(test_hook::Point::LastRecordRewritten);
  KV_TRY(engine.store_sizes(last.position, new_payload, bh.record_count, new_payload));
  state_.used += growth;
  state_.raw_bytes += extra.size();
  state_.open_payload += growth;
  KV_TRY(persist_pending_state());
  last_access_ = mono_now();
  return old_len;
}

}  // namespace kelvaran
