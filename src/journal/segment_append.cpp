// Appends to a journal segment: records packed into the pending block, a
// full pending block sealed in place, large records in blocks of their own,
// and growth of the file by doubling up to its max size.
#include <limits>

#include "codec.h"
#include "journal/segment.h"
#include "util/byte_reader.h"
#include "util/checked.h"
#include "util/test_hook.h"

namespace kelvaran {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::unexpected<Error> pending_missing() { return fail_invalid("journal pending block missing"); }

}  // namespace

Status JournalSegment::append(std::uint64_t sequence, ByteSpan data) {
  if (sequence != base_sequence_ + state_.record_count) {
    return fail_invalid("journal sequence {} is not next for segment {} record_count {}", sequence,
                        base_sequence_, state_.record_count);
  }
  if (data.size() > kJournalMaxRecordData) {
    return fail_invalid("journal record of {} bytes exceeds the {}-byte limit", data.size(),
                        kJournalMaxRecordData);
  }
  // A view lost to an earlier failed growth is mapped again, so that one
  // transient failure does not fail every later append.
  KV_TRY(ensure_mapped());
  const std::uint64_t raw_len = kJournalRecordHeaderLen + data.size();

  if (raw_len > kJournalPendingCapacity) {
    if (state_.pending_block) KV_TRY(seal_and_forget_pending());
    return append_single_record_block(sequence, data);
  }
  if (state_.pending_block) {
    if (state_.pending_payload + raw_len <= kJournalPendingCapacity) {
      const auto end = checked_add<std::uint64_t>(state_.write_position, raw_len);
      if (!end) return fail_invalid("journal append position overflow");
      KV_TRY(expand(*end));
      return add_to_pending_block(sequence, data);
    }
    KV_TRY(seal_and_forget_pending());
  }
  const auto end = checked_add<std::uint64_t>(state_.write_position, BlockHeader::kSize + raw_len);
  if (!end) return fail_invalid("journal append position overflow");
  KV_TRY(expand(*end));
  KV_TRY(start_pending_block());
  return add_to_pending_block(sequence, data);
}

Status JournalSegment::start_pending_block() {
  KV_ASSIGN(const MutByteSpan view, check_writable());
  KV_TRY(JournalBlocks(view, "journal segment").start_block(state_.write_position));
  state_.pending_block = state_.write_position - kJournalDataStart;
  state_.pending_payload = 0;
  state_.pending_count = 0;
  pending_starts_.clear();
  blocks_.push_back(BlockEntry{.offset = state_.write_position,
                               .first_index = state_.record_count,
                               .flags = BlockHeader::kFlagsOpen});
  state_.write_position += BlockHeader::kSize;
  clean_ = false;
  return {};
}

Status JournalSegment::add_to_pending_block(std::uint64_t sequence, ByteSpan data) {
  if (!state_.pending_block) return pending_missing();
  KV_ASSIGN(const MutByteSpan view, check_writable());
  const JournalBlocks engine(view, "journal segment");
  const std::uint64_t raw_len = framed_record_size<JournalRecordFraming>(data.size());
  // The record whole first; only the header written after it counts it.
  KV_TRY(engine.put_record(pending_in_file(), sequence, data));

  pending_starts_.push_back(static_cast<std::uint32_t>(state_.pending_payload));
  state_.pending_payload += raw_len;
  state_.pending_count += 1;
  state_.write_position += raw_len;
  state_.record_count += 1;
  state_.raw_bytes += raw_len;
  clean_ = false;
  if (state_.pending_payload > kU32Max) return fail_invalid("journal pending block too large");
  if (state_.pending_count > kJournalMaxBlockRecords) {
    return fail_invalid("journal pending record_count exceeds u16");
  }
  BlockEntry& block = blocks_.back();
  block.payload_size = static_cast<std::uint32_t>(state_.pending_payload);
  block.uncompressed_size = block.payload_size;
  block.record_count = static_cast<std::uint16_t>(state_.pending_count);
  // The pending block's header was zeroed when it was started, or written
  // whole by the open: its flags and reserved word are zero.
  KV_TRY(engine.count_records(pending_in_file()));
  return persist_state();
}

Status JournalSegment::seal_pending_block() {
  if (!state_.pending_block) return pending_missing();
  KV_ASSIGN(MutByteSpan view, check_writable());
  const OpenBlock pending = pending_in_file();
  const std::uint64_t block_at = pending.at;
  const std::uint64_t payload_at = pending.payload_at();
  // The codec returns its own buffer, so the raw bytes may be overwritten
  // (or remapped by the growth below) afterwards.
  KV_ASSIGN(
      const Bytes compressed,
      JournalBlocks(view, "journal segment").compress(pending, compress_level_, compress_type_));
  if (compressed.size() > kU32Max) return fail_invalid("journal compressed block too large");
  if (state_.pending_count > kJournalMaxBlockRecords) {
    return fail_invalid("journal pending record_count exceeds u16");
  }
  if (state_.pending_payload > kU32Max) return fail_invalid("journal raw block too large");
  // A kill can stop the seal anywhere, and the raw records are all a reopen
  // has until the sealed block is whole. So the sealed block is first
  // written right behind the raw one, where a reopen finds it, and only then
  // moved over the raw payload. A copy that moving would overwrite, header
  // included (a payload that compression made longer by even a byte),
  // cannot be kept that way: then, as when the file cannot grow for the
  // copy, the block stays pending and the append reports SegmentFull.
  const std::uint64_t copy_at = payload_at + state_.pending_payload;
  if (compressed.size() > state_.pending_payload) {
    return fail(Error::segment_full());
  }
  KV_TRY(expand(copy_at + BlockHeader::kSize + compressed.size()));
  KV_ASSIGN(view, check_writable());

  BlockEntry& block = blocks_.back();
  const BlockHeader sealed = JournalBlocks::sealed_header(pending, compressed.size());
  // The block header is the commit: each copy's payload is whole before
  // the header that makes a reopen take it.
  const JournalBlocks engine(view, "journal segment");
  KV_TRY(engine.write_block(copy_at, sealed, compressed));
  KV_TRY(engine.write_block(block_at, sealed, compressed));
  block.payload_size = sealed.payload_size;
  block.uncompressed_size = sealed.uncompressed_size;
  block.record_count = sealed.record_count;
  block.flags = sealed.flags;
  state_.write_position = payload_at + compressed.size();
  clean_ = false;
  KV_TRY(persist_state());
  test_hook::pass(test_hook::Point::JournalSealed);
  return {};
}

Status JournalSegment::seal_and_forget_pending() {
  KV_TRY(seal_pending_block());
  state_.pending_block.reset();
  state_.pending_payload = 0;
  state_.pending_count = 0;
  pending_starts_.clear();
  return persist_state();
}

Status JournalSegment::append_single_record_block(std::uint64_t sequence, ByteSpan data) {
  if (data.size() > kU32Max) return fail_invalid("journal payload exceeds u32");
  const std::uint64_t raw_len = framed_record_size<JournalRecordFraming>(data.size());
  Bytes raw(raw_len);
  JournalBlocks::encode_record(raw, sequence, data);
  KV_ASSIGN(const Bytes compressed, compress_block(raw, compress_level_, compress_type_));
  const auto end =
      checked_add<std::uint64_t>(state_.write_position, BlockHeader::kSize + compressed.size());
  if (!end) return fail_invalid("journal single block overflow");
  KV_TRY(expand(*end));
  KV_ASSIGN(const MutByteSpan view, check_writable());
  if (compressed.size() > kU32Max) {
    return fail_invalid("journal single block compressed size exceeds u32");
  }
  if (raw_len > kU32Max) return fail_invalid("journal single block raw size exceeds u32");

  const BlockEntry block{.offset = state_.write_position,
                         .first_index = state_.record_count,
                         .payload_size = static_cast<std::uint32_t>(compressed.size()),
                         .uncompressed_size = static_cast<std::uint32_t>(raw_len),
                         .record_count = 1,
                         .flags = BlockHeader::kFlagsSingleRecord};
  KV_TRY(JournalBlocks(view, "journal segment")
             .write_block(block.offset,
                          BlockHeader{.payload_size = block.payload_size,
                                      .flags = block.flags,
                                      .record_count = 1,
                                      .uncompressed_size = block.uncompressed_size},
                          compressed));
  blocks_.push_back(block);
  state_.write_position = *end;
  state_.record_count += 1;
  state_.raw_bytes += raw_len;
  clean_ = false;
  return persist_state();
}

}  // namespace kelvaran
