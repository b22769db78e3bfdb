// Creating and opening journal segments: header checks, the recovery scan
// that rebuilds the state from the blocks, and the write-back of that state.
#include "journal/segment.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "codec.h"
#include "journal/segment_blocks.h"
#include "util/byte_reader.h"
#include "util/clock.h"

namespace kelvaran {

namespace {

constexpr std::uint64_t kMaxBaseSequence = std::uint64_t{1} << 63;

}  // namespace

Result<JournalSegment> JournalSegment::create(const Path& path, std::uint64_t base_sequence,
                                              const SegmentFileOptions& options) {
  const std::uint64_t initial_size = options.initial_size;
  const std::uint64_t max_size = options.segment_size;
  const std::uint8_t compress_level = options.compress_level;
  const std::uint8_t compress_type = std::to_underlying(options.compress_type);
  if (base_sequence == 0 || base_sequence >= kMaxBaseSequence) {
    return fail_invalid("journal base_sequence must be positive");
  }
  KV_TRY(validate_compress_type(compress_type));
  if (initial_size < kJournalHeaderLen) {
    return fail_invalid("initial journal segment size {} is smaller than header {}", initial_size,
                        kJournalHeaderLen);
  }
  if (path.has_parent_path()) KV_TRY(create_dir_all(path.parent_path()));
  // The journal log re-creates the empty segment an earlier failed rollover
  // left under the same name, so an existing file is truncated, not refused.
  KV_ASSIGN(File file, File::open(path, OpenMode::CreateTruncate));
  // From here the file is this call's: a failure must not leave an empty or
  // headerless file for the next open to trip over.
  RemoveUnlessKept made(path);
  KV_TRY(file.set_len(initial_size));
  KV_ASSIGN(MmapView view, MmapView::map(file, true));

  JournalSegment seg(path, false);
  seg.base_sequence_ = base_sequence;
  seg.max_size_ = max_size;
  seg.compress_level_ = compress_level;
  seg.compress_type_ = compress_type;
  seg.state_ = JournalSegmentState::fresh(initial_size);
  encode_journal_header(view.mutable_bytes(),
                        HeaderMeta{.create_time = unix_millis(),
                                   .start_key = base_sequence,
                                   .max_file_size = max_size,
                                   .compress_level = compress_level,
                                   .compress_type = compress_type},
                        seg.state_);
  seg.file_ = std::move(file);
  seg.view_ = std::move(view);
  KV_TRY(seg.flush());
  KV_TRY(sync_dir(path.parent_path()));
  made.keep();
  return seg;
}

Result<JournalSegment> JournalSegment::open_read_write(const Path& path,
                                                       std::uint64_t expected_base,
                                                       const SegmentFileOptions& options) {
  return open(path, expected_base, options.segment_size, false);
}

Result<JournalSegment> JournalSegment::open_read_only(const Path& path, std::uint64_t expected_base,
                                                      const SegmentFileOptions& options) {
  return open(path, expected_base, options.segment_size, true);
}

Result<JournalSegment> JournalSegment::open(const Path& path, std::uint64_t expected_base,
                                            std::uint64_t max_size, bool read_only) {
  JournalSegment seg(path, read_only);
  KV_ASSIGN(seg.file_, File::open(path, read_only ? OpenMode::ReadOnly : OpenMode::ReadWrite));
  KV_ASSIGN(seg.view_, MmapView::map(seg.file_, !read_only));
  KV_TRY(seg.open_and_recover(expected_base, max_size));
  return seg;
}

Status JournalSegment::open_and_recover(std::uint64_t expected_base, std::uint64_t max_size) {
  const ByteSpan bytes = view_.bytes();
  KV_ASSIGN(const JournalHeaderMeta meta, parse_journal_header(bytes, expected_base));
  // Blocks start at byte 108 and the state words are rewritten at 52..107,
  // so a longer header (a later version's) would be overwritten by the
  // write-back and the first append. Reading it is harmless.
  if (!read_only_ && (meta.meta_len > kHeaderMetaLen || meta.state_length > kJournalStateLen)) {
    return fail_invalid(
        "journal segment header has {} TLV bytes and {} state bytes, more than the {} and {} "
        "this version can rewrite",
        meta.meta_len, meta.state_length, kHeaderMetaLen, kJournalStateLen);
  }
  base_sequence_ = meta.base_sequence;
  max_size_ = std::max(max_size, meta.max_file_size);
  compress_level_ = meta.compress_level;
  compress_type_ = meta.compress_type;

  KV_TRY(scan_blocks());
  if (state_.pending_payload > std::numeric_limits<std::uint32_t>::max()) {
    return fail_invalid("journal recovered pending block too large");
  }
  if (!read_only_) KV_TRY(write_back());
  clean_ = true;
  return {};
}

// Walks the blocks from the data start, keeping each one that is whole and
// whose records carry the expected sequences; the first that is not ends the
// walk, and it and everything after it count as unused space. The state
// words are never read: every state a kill can leave between a block's
// bytes and the words that follow them (J3 to J6 of docs/design.md) is
// settled by rebuilding them from the blocks, and a writable open writes
// them back.
Status JournalSegment::scan_blocks() {
  const ByteSpan bytes = view_.bytes();
  const std::uint64_t len = bytes.size();
  state_ = JournalSegmentState::fresh(len);
  blocks_.clear();
  pending_starts_.clear();
  decoded_.reset();

  std::uint64_t pos = kJournalDataStart;
  while (pos <= len && len - pos >= BlockHeader::kSize) {
    const BlockHeader h = *BlockHeader::read(bytes, pos);
    if (h == BlockHeader{}) break;  // J2
    if (h.flags == BlockHeader::kFlagsOpen) {
      // A raw block is the last block, so the walk ends after it too:
      // behind it lies the next record, not yet counted by the header,
      // whose bytes could read as a block header of their own.
      pos = settle_raw_block(pos, h);
      break;
    }
    KV_ASSIGN(const std::optional<std::uint64_t> next, settle_j6_sealed_block(pos, h));
    if (!next) break;
    pos = *next;
  }
  state_.write_position = pos;
  return {};
}

// J2: a block's header is written only once the record it first counts is
// whole, and a new block's header is zeroed before that record, so a
// header that is all zero holds no record: the bytes behind it are a
// record still being written, whatever its length and sequence words say.
// The scan ends there (scan_blocks).

// The raw block at `pos`: J3 when its header's records parse, else J4 when
// a seal's copy lies behind it, else J5. Returns where the block ends.
std::uint64_t JournalSegment::settle_raw_block(std::uint64_t pos, const BlockHeader& h) {
  namespace jb = journal_blocks;
  const ByteSpan bytes = view_.bytes();
  const std::uint64_t len = bytes.size();
  const std::uint64_t first = base_sequence_ + state_.record_count;
  const std::uint64_t payload_at = pos + BlockHeader::kSize;
  const bool whole = h.payload_size <= len - payload_at;
  if (whole && h.record_count > 0 && h.payload_size > 0 &&
      h.payload_size <= kJournalPendingCapacity && h.uncompressed_size == h.payload_size) {
    if (std::optional<std::vector<std::uint32_t>> starts =
            jb::parse_records(bytes.subspan(payload_at, h.payload_size), h.record_count, first)) {
      return settle_j3_pending_block_as_counted(pos, h, std::move(*starts));
    }
  }
  if (std::optional<BlockEntry> sealed = staged_seal(pos, h)) {
    return settle_j4_seal_cut_before_header(pos, *sealed);
  }
  return settle_j5_torn_pending_block(pos, h);
}

// J3: the pending block as its header counts it. A record written behind
// it before a kill is not counted (the header is written after the
// record), and neither are the words the kill left behind the header.
std::uint64_t JournalSegment::settle_j3_pending_block_as_counted(
    std::uint64_t pos, const BlockHeader& h, std::vector<std::uint32_t> starts) {
  return take_pending_block(next_block_entry(pos, h), std::move(starts));
}

// J4: a seal cut short after its sealed copy was whole behind the raw
// block: the raw records no longer parse, but the copy decodes to them. A
// writable open moves the copy into place (write_back); a read-only one
// reads it where it lies. A seal is only ever cut short in the last block.
std::uint64_t JournalSegment::settle_j4_seal_cut_before_header(std::uint64_t pos,
                                                               BlockEntry sealed) {
  state_.record_count += sealed.record_count;
  state_.raw_bytes += sealed.uncompressed_size;
  if (!read_only_) {
    unfinished_seal_ = UnfinishedSeal{.copy_at = sealed.offset};
    sealed.offset = pos;
  }
  blocks_.push_back(sealed);
  return pos + BlockHeader::kSize + sealed.payload_size;
}

// J5: a raw block whose records do not all parse (its pages reached the
// disk in part, or were damaged): the leading records that are still
// intact, a torn tail above all, are kept as the pending block. With none
// the block counts as unused space.
std::uint64_t JournalSegment::settle_j5_torn_pending_block(std::uint64_t pos,
                                                           const BlockHeader& h) {
  namespace jb = journal_blocks;
  const ByteSpan bytes = view_.bytes();
  const std::uint64_t payload_at = pos + BlockHeader::kSize;
  const std::uint64_t area =
      std::min<std::uint64_t>(bytes.size() - payload_at, kJournalPendingCapacity);
  jb::Salvage s = jb::salvage_raw_block(bytes.subspan(payload_at, area), h,
                                        base_sequence_ + state_.record_count);
  if (s.starts.empty()) return pos;
  BlockEntry entry = next_block_entry(pos, h);
  entry.payload_size = static_cast<std::uint32_t>(s.bytes);
  entry.uncompressed_size = entry.payload_size;
  entry.record_count = static_cast<std::uint16_t>(s.starts.size());
  return take_pending_block(entry, std::move(s.starts));
}

std::uint64_t JournalSegment::take_pending_block(const BlockEntry& entry,
                                                 std::vector<std::uint32_t> starts) {
  state_.record_count += entry.record_count;
  state_.raw_bytes += entry.payload_size;
  state_.pending_block = entry.offset - kJournalDataStart;
  state_.pending_payload = entry.payload_size;
  state_.pending_count = entry.record_count;
  pending_starts_ = std::move(starts);
  blocks_.push_back(entry);
  return entry.offset + BlockHeader::kSize + entry.payload_size;
}

// J6: a sealed or single-record block whose header was written, whatever
// the words say: taken when it is whole and decodes to the expected
// sequences; nullopt ends the walk there.
//
// A sealed block that does not decode with the header's compression type
// but decodes whole, records and sequences included, with the other one was
// not torn: the header's type byte is damaged. Cutting the segment back
// there would drop every record it holds (and, writable, let the next
// append overwrite them), so the open fails instead, as for any other
// damaged header field.
Result<std::optional<std::uint64_t>> JournalSegment::settle_j6_sealed_block(std::uint64_t pos,
                                                                            const BlockHeader& h) {
  namespace jb = journal_blocks;
  const ByteSpan bytes = view_.bytes();
  const std::uint64_t first = base_sequence_ + state_.record_count;
  const std::uint64_t payload_at = pos + BlockHeader::kSize;
  const bool whole = h.payload_size <= bytes.size() - payload_at;
  if (!jb::known_flags(h.flags) || !whole || !jb::plausible_sealed_header(h)) {
    return std::nullopt;
  }
  const ByteSpan stored = bytes.subspan(payload_at, h.payload_size);
  Result<Bytes> raw = jb::decode_sealed(stored, h, compress_type_);
  if (!raw || !jb::parse_records(*raw, h.record_count, first)) {
    constexpr auto kZstd = static_cast<std::uint8_t>(CompressType::Zstd);
    constexpr auto kDeflate = static_cast<std::uint8_t>(CompressType::Deflate);
    const std::uint8_t other = compress_type_ == kZstd ? kDeflate : kZstd;
    Result<Bytes> as_other = jb::decode_sealed(stored, h, other);
    if (as_other && jb::parse_records(*as_other, h.record_count, first)) {
      return fail_invalid("journal compress_type {} does not decode its blocks; they decode as {}",
                          compress_type_, other);
    }
    return std::nullopt;
  }
  const BlockEntry entry = next_block_entry(pos, h);
  state_.record_count += h.record_count;
  state_.raw_bytes += raw->size();
  state_.pending_block.reset();
  state_.pending_payload = 0;
  state_.pending_count = 0;
  pending_starts_.clear();
  blocks_.push_back(entry);
  return payload_at + h.payload_size;
}

std::optional<JournalSegment::BlockEntry> JournalSegment::staged_seal(
    std::uint64_t pos, const BlockHeader& raw) const {
  namespace jb = journal_blocks;
  const ByteSpan bytes = view_.bytes();
  const std::uint64_t len = bytes.size();
  // The seal rewrites the payload size first and never the raw size, so
  // the raw size finds the copy whichever words the kill left.
  const std::uint64_t raw_len = raw.uncompressed_size;
  if (raw.record_count == 0 || raw_len == 0 || raw_len > kJournalPendingCapacity) {
    return std::nullopt;
  }
  const std::uint64_t copy_at = pos + BlockHeader::kSize + raw_len;
  if (copy_at > len || len - copy_at < BlockHeader::kSize) return std::nullopt;
  const BlockHeader h = *BlockHeader::read(bytes, copy_at);
  if (h.flags != BlockHeader::kFlagsSealedCompressed || h.record_count != raw.record_count ||
      h.uncompressed_size != raw_len || !jb::plausible_sealed_header(h) ||
      h.payload_size > raw_len + BlockHeader::kSize ||
      h.payload_size > len - copy_at - BlockHeader::kSize) {
    return std::nullopt;
  }
  const Result<Bytes> decoded = jb::decode_sealed(
      bytes.subspan(copy_at + BlockHeader::kSize, h.payload_size), h, compress_type_);
  if (!decoded ||
      !jb::parse_records(*decoded, h.record_count, base_sequence_ + state_.record_count)) {
    return std::nullopt;
  }
  return next_block_entry(copy_at, h);
}

JournalSegment::BlockEntry JournalSegment::next_block_entry(std::uint64_t offset,
                                                            const BlockHeader& h) const {
  return BlockEntry{.offset = offset,
                    .first_index = state_.record_count,
                    .payload_size = h.payload_size,
                    .uncompressed_size = h.uncompressed_size,
                    .record_count = h.record_count,
                    .flags = h.flags};
}

Status JournalSegment::write_back() {
  KV_ASSIGN(const MutByteSpan view, check_writable());
  if (unfinished_seal_) KV_TRY(finish_j4_seal_move(view));
  if (state_.pending_block) {
    // Written whole: the appends that follow rewrite only its sizes.
    const auto payload = static_cast<std::uint32_t>(state_.pending_payload);
    const BlockHeader pending{.payload_size = payload,
                              .flags = BlockHeader::kFlagsOpen,
                              .record_count = static_cast<std::uint16_t>(state_.pending_count),
                              .uncompressed_size = payload};
    KV_TRY(pending.encode_to(ByteWriter(view, "journal segment"),
                             kJournalDataStart + *state_.pending_block));
  }
  return persist_state();
}

// The move of J4: the copy's payload over the raw one, then the header.
Status JournalSegment::finish_j4_seal_move(MutByteSpan view) {
  // The copy lies wholly behind the payload it is moved to.
  const BlockEntry& block = blocks_.back();
  const JournalBlocks engine(view, "journal segment");
  KV_TRY(engine.move_bytes(block.offset + BlockHeader::kSize,
                           unfinished_seal_->copy_at + BlockHeader::kSize, block.payload_size));
  const BlockHeader sealed{.payload_size = block.payload_size,
                           .flags = block.flags,
                           .record_count = block.record_count,
                           .uncompressed_size = block.uncompressed_size};
  KV_TRY(sealed.encode_to(ByteWriter(view, "journal segment"), block.offset));
  unfinished_seal_.reset();
  return {};
}

bool JournalSegment::is_pending(const BlockEntry& block) const {
  return state_.pending_block && block.offset == kJournalDataStart + *state_.pending_block;
}

Result<MutByteSpan> JournalSegment::check_writable() {
  if (!has_view()) return fail(ErrorKind::Mmap, "journal segment is closed");
  if (read_only_ || !view_.writable()) {
    return fail_invalid("read-only journal segment cannot be modified");
  }
  return view_.mutable_bytes();
}

Status JournalSegment::persist_state() {
  KV_ASSIGN(const MutByteSpan view, check_writable());
  return state_.write(view);
}

Status JournalSegment::flush() {
  if (!has_writable_view()) return {};
  KV_TRY(view_.sync_pages());
  return file_.sync();
}

Status JournalSegment::ensure_mapped() {
  if (has_view()) return {};
  KV_ASSIGN(File file, File::open(path_, read_only_ ? OpenMode::ReadOnly : OpenMode::ReadWrite));
  KV_ASSIGN(MmapView view, MmapView::map(file, !read_only_));
  if (view.size() < state_.write_position) {
    return fail_invalid("journal segment file of {} bytes is shorter than its write position {}",
                        view.size(), state_.write_position);
  }
  file_ = std::move(file);
  view_ = std::move(view);
  state_.file_length = view_.size();
  return {};
}

Status JournalSegment::remap_with_length(std::uint64_t new_len) {
  KV_ASSIGN(File file, File::open(path_, OpenMode::ReadWrite));
  view_ = MmapView();
  file_ = File();
  KV_TRY(file.set_len(new_len));
  KV_ASSIGN(view_, MmapView::map(file, true));
  file_ = std::move(file);
  return {};
}

Status JournalSegment::expand(std::uint64_t needed) {
  while (state_.file_length < needed) {
    if (read_only_) return fail_invalid("read-only journal segment cannot expand");
    const std::uint64_t doubled = state_.file_length > std::numeric_limits<std::uint64_t>::max() / 2
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : state_.file_length * 2;
    const std::uint64_t new_len = std::min(max_size_, doubled);
    // Never shrink: a file already past the limit is full, not cut back.
    if (new_len <= state_.file_length) return fail(Error::segment_full());
    clean_ = false;
    KV_TRY(remap_with_length(new_len));
    state_.file_length = new_len;
  }
  return {};
}

}  // namespace kelvaran
