// Reads of a journal segment by sequence. The block holding a sequence is
// found in the segment's block table (built by the recovery scan and the
// appends) rather than by walking the block headers, and the last sealed
// block decoded is kept, so a run of reads decodes each block once.
#include <algorithm>

#include "journal/segment.h"
#include "journal/segment_blocks.h"
#include "util/byte_reader.h"

namespace kelvaran {

Result<std::optional<Bytes>> JournalSegment::read(std::uint64_t sequence) {
  KV_TRY(ensure_mapped());
  // Sequences are signed 64-bit numbers; the base is always positive.
  const auto s = static_cast<std::int64_t>(sequence);
  const auto base = static_cast<std::int64_t>(base_sequence_);
  if (s < base) return std::nullopt;
  const std::uint64_t index = sequence - base_sequence_;
  if (index >= state_.record_count) return std::nullopt;
  if (!has_view()) return fail(ErrorKind::Mmap, "journal segment is closed");

  // The last block whose first record is at or before `index`. The counts
  // of the blocks add up to the record count, so one always exists.
  auto it =
      std::upper_bound(blocks_.begin(), blocks_.end(), index,
                       [](std::uint64_t i, const BlockEntry& b) { return i < b.first_index; });
  if (it == blocks_.begin()) return fail_invalid("journal sequence not found in selected block");
  const BlockEntry& block = *std::prev(it);
  const std::uint64_t in_block = index - block.first_index;
  if (in_block >= block.record_count) {
    return fail_invalid("journal sequence not found in selected block");
  }
  KV_ASSIGN(const BlockRecords records, block_records(block));

  // The bytes are checked again: the file may have changed under the map.
  const ByteReader r(records.payload, "journal block");
  const std::uint64_t at = (*records.starts)[in_block];
  if (!r.fits(at, kJournalRecordHeaderLen)) {
    return fail_invalid("journal record header out of block bounds");
  }
  KV_ASSIGN(const std::uint32_t length, r.u32(at));
  KV_ASSIGN(const std::uint64_t stored, r.u64(at + 4));
  if (stored != sequence) return fail_invalid("journal sequence not found in selected block");
  if (!r.fits(at + kJournalRecordHeaderLen, length)) {
    return fail_invalid("journal record payload out of block bounds");
  }
  const ByteSpan data = records.payload.subspan(at + kJournalRecordHeaderLen, length);
  return Bytes(data.begin(), data.end());
}

Result<JournalSegment::BlockRecords> JournalSegment::block_records(const BlockEntry& block) {
  namespace jb = journal_blocks;
  const ByteReader file(view_.bytes(), "journal segment");
  const std::uint64_t payload_at = block.offset + BlockHeader::kSize;
  if (!file.fits(payload_at, block.payload_size)) {
    return fail_invalid("journal block payload out of bounds");
  }
  ByteSpan stored = view_.bytes().subspan(payload_at, block.payload_size);
  BlockHeader header{.payload_size = block.payload_size,
                     .flags = block.flags,
                     .record_count = block.record_count,
                     .uncompressed_size = block.uncompressed_size};
  if (is_pending(block)) {
    // The pending block changes with every append: read in place, using the
    // record starts kept as records were added or salvaged. A read-only
    // segment's writer may have sealed it since: its header then says so,
    // and the sealed form holds every record this segment knows of first.
    if (!read_only_) return BlockRecords{stored, &pending_starts_};
    const Result<BlockHeader> now = BlockHeader::read(view_.bytes(), block.offset);
    const bool sealed_since = now && now->flags == BlockHeader::kFlagsSealedCompressed &&
                              now->record_count >= block.record_count;
    if (sealed_since && !file.fits(payload_at, now->payload_size)) {
      // The writer grew the file before it sealed the block, and the sealed
      // payload runs past this view, which ends where the file ended when
      // this segment was opened. The raw records it replaced are gone, so
      // the file is mapped again to reach the rest of it.
      view_ = MmapView();
      file_ = File();
      KV_TRY(ensure_mapped());
      stored = view_.bytes().subspan(payload_at, block.payload_size);
    }
    if (!sealed_since ||
        !ByteReader(view_.bytes(), "journal segment").fits(payload_at, now->payload_size)) {
      return BlockRecords{stored, &pending_starts_};
    }
    header = *now;
    stored = view_.bytes().subspan(payload_at, header.payload_size);
  }
  if (decoded_ && decoded_->offset == block.offset) {
    return BlockRecords{decoded_->payload, &decoded_->starts};
  }

  Bytes raw;
  if (header.flags == BlockHeader::kFlagsOpen) {
    raw.assign(stored.begin(), stored.end());
  } else {
    KV_ASSIGN(raw, jb::decode_sealed(stored, header, compress_type_));
  }
  std::optional<std::vector<std::uint32_t>> starts =
      jb::parse_records(raw, header.record_count, base_sequence_ + block.first_index);
  if (!starts) return fail_invalid("journal sequence not found in selected block");
  decoded_ = DecodedBlock{block.offset, std::move(raw), std::move(*starts)};
  return BlockRecords{decoded_->payload, &decoded_->starts};
}

}  // namespace kelvaran
