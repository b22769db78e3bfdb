// Creating and opening journal segments: header checks, the recovery scan
// that rebuilds the state from the blocks, and the write-back of that state.
#include "journal/segment.h"

#include <algorithm>
#include <cstring>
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
                                              std::uint64_t initial_size, std::uint64_t max_size,
                                              std::uint8_t compress_level,
                                              std::uint8_t compress_type) {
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
                                                       std::uint64_t max_size) {
  return open(path, expected_base, max_size, false);
}

Result<JournalSegment> JournalSegment::open_read_only(const Path& path, std::uint64_t expected_base,
                                                      std::uint64_t max_size) {
  return open(path, expected_base, max_size, true);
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
// walk, and it and everything after it count as unused space. A raw block
// that fails keeps the leading records that are still intact (a torn tail,
// above all) as the pending block.
//
// A block's header is written only once the record it first counts is
// whole, so a header that is all zero holds no record: the bytes behind it
// are a record still being written, whatever its length and sequence words
// say, and the walk ends there. A raw block is the last block, so the walk
// ends after it too: behind it lies the next record, not yet counted by the
// header, whose bytes could read as a block header of their own.
//
// A sealed block that does not decode with the header's compression type
// but decodes whole, records and sequences included, with the other one was
// not torn: the header's type byte is damaged. Cutting the segment back
// there would drop every record it holds (and, writable, let the next
// append overwrite them), so the open fails instead, as for any other
// damaged header field.
Status JournalSegment::scan_blocks() {
  namespace jb = journal_blocks;
  const ByteSpan bytes = view_.bytes();
  const std::uint64_t len = bytes.size();
  state_ = JournalSegmentState::fresh(len);
  blocks_.clear();
  pending_starts_.clear();
  decoded_.reset();

  std::uint64_t pos = kJournalDataStart;
  while (pos <= len && len - pos >= BlockHeader::kSize) {
    const BlockHeader h = *BlockHeader::read(bytes, pos);
    if (h == BlockHeader{}) break;
    const std::uint64_t first = base_sequence_ + state_.record_count;
    const std::uint64_t payload_at = pos + BlockHeader::kSize;
    const bool whole = h.payload_size <= len - payload_at;
    BlockEntry entry = next_block_entry(pos, h);

    if (h.flags == BlockHeader::kFlagsOpen) {
      std::optional<std::vector<std::uint32_t>> starts;
      if (whole && h.record_count > 0 && h.payload_size > 0 &&
          h.payload_size <= kJournalPendingCapacity && h.uncompressed_size == h.payload_size) {
        starts =
            jb::parse_records(bytes.subspan(payload_at, h.payload_size), h.record_count, first);
      }
      if (!starts) {
        if (std::optional<BlockEntry> sealed = staged_seal(pos, h)) {
          state_.record_count += sealed->record_count;
          state_.raw_bytes += sealed->uncompressed_size;
          // A writable open moves the copy into place (write_back); a
          // read-only one reads it where it lies.
          if (!read_only_) {
            unfinished_seal_ = UnfinishedSeal{.copy_at = sealed->offset};
            sealed->offset = pos;
          }
          blocks_.push_back(*sealed);
          pos = payload_at + sealed->payload_size;
          break;  // a seal is only ever cut short in the last block
        }
        const std::uint64_t area =
            std::min<std::uint64_t>(len - payload_at, kJournalPendingCapacity);
        jb::Salvage s = jb::salvage_raw_block(bytes.subspan(payload_at, area), h, first);
        if (s.starts.empty()) break;
        entry.payload_size = static_cast<std::uint32_t>(s.bytes);
        entry.uncompressed_size = entry.payload_size;
        entry.record_count = static_cast<std::uint16_t>(s.starts.size());
        starts = std::move(s.starts);
      }
      state_.record_count += entry.record_count;
      state_.raw_bytes += entry.payload_size;
      state_.pending_block = pos - kJournalDataStart;
      state_.pending_payload = entry.payload_size;
      state_.pending_count = entry.record_count;
      pending_starts_ = std::move(*starts);
      blocks_.push_back(entry);
      pos = payload_at + entry.payload_size;
      break;
    }

    if (!jb::known_flags(h.flags) || !whole || !jb::plausible_sealed_header(h)) break;
    const ByteSpan stored = bytes.subspan(payload_at, h.payload_size);
    Result<Bytes> raw = jb::decode_sealed(stored, h, compress_type_);
    if (!raw || !jb::parse_records(*raw, h.record_count, first)) {
      constexpr auto kZstd = static_cast<std::uint8_t>(CompressType::Zstd);
      constexpr auto kDeflate = static_cast<std::uint8_t>(CompressType::Deflate);
      const std::uint8_t other = compress_type_ == kZstd ? kDeflate : kZstd;
      Result<Bytes> as_other = jb::decode_sealed(stored, h, other);
      if (as_other && jb::parse_records(*as_other, h.record_count, first)) {
        return fail_invalid(
            "journal compress_type {} does not decode its blocks; they decode as {}",
            compress_type_, other);
      }
      break;
    }
    state_.record_count += h.record_count;
    state_.raw_bytes += raw->size();
    state_.pending_block.reset();
    state_.pending_payload = 0;
    state_.pending_count = 0;
    pending_starts_.clear();
    blocks_.push_back(entry);
    pos = payload_at + h.payload_size;
  }
  state_.write_position = pos;
  return {};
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
  if (unfinished_seal_) {
    // The copy lies wholly behind the payload it is moved to.
    const BlockEntry& block = blocks_.back();
    std::memmove(view.data() + block.offset + BlockHeader::kSize,
                 view.data() + unfinished_seal_->copy_at + BlockHeader::kSize, block.payload_size);
    BlockHeader::write(BlockHeader{.payload_size = block.payload_size,
                                   .flags = block.flags,
                                   .record_count = block.record_count,
                                   .uncompressed_size = block.uncompressed_size},
                       view, block.offset);
    unfinished_seal_.reset();
  }
  if (state_.pending_block) {
    const auto payload = static_cast<std::uint32_t>(state_.pending_payload);
    BlockHeader::write(BlockHeader{.payload_size = payload,
                                   .flags = BlockHeader::kFlagsOpen,
                                   .record_count = static_cast<std::uint16_t>(state_.pending_count),
                                   .uncompressed_size = payload},
                       view, kJournalDataStart + *state_.pending_block);
  }
  return persist_state();
}

bool JournalSegment::is_pending(const BlockEntry& block) const {
  return state_.pending_block && block.offset == kJournalDataStart + *state_.pending_block;
}

Result<MutByteSpan> JournalSegment::check_writable() {
  if (!has_view()) return fail(Error::with(ErrorKind::Mmap, "journal segment is closed"));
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
