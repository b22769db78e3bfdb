// The block engine shared by data and journal segments: the writes that make
// up a block's life inside a segment's mapped bytes. A block is opened raw
// at the write end, takes records one by one, and is sealed by compressing
// its payload, writing the sealed block somewhere a reopen finds it, and
// moving it over the raw one; a record too large for a shared block gets a
// compressed block of its own.
//
// What the engine does not decide is when a change counts: each segment
// kind keeps its own state words and its own commit rule. A data segment
// publishes its state words after the block bytes and its reopen trusts the
// words; a journal segment writes a block's header last and its reopen
// trusts only the headers. So every engine call is one step that moves
// bytes, and the segment orders the steps and writes its words between them.
//
// Records are framed by a small policy (`Framing`): a u32 data length, an
// 8-byte key, the data, then zero padding up to the policy's alignment.
//   data     key = timestamp (i64), padded to 4 (segment/record.h)
//   journal  key = sequence (u64), no padding (journal/segment.h)
//
// Ownership and locking: a BlockEngine is a short-lived view over bytes its
// segment owns (the writable mapping); it owns, keeps and locks nothing, and
// is made anew after every remap. Every write is bounds-checked: bytes that
// would land outside the span are InvalidData and nothing is written.
#pragma once

#include <cstdint>
#include <string_view>

#include "block.h"
#include "codec.h"
#include "util/byte_reader.h"
#include "util/bytes.h"
#include "util/error.h"

namespace kelvaran {

// The framing shared by both policies: where the length and the key sit.
struct RecordFramingLayout {
  static constexpr std::uint64_t kLengthOffset = 0;  // u32 data length
  static constexpr std::uint64_t kKeyOffset = 4;     // 8-byte key
  static constexpr std::uint64_t kHeaderLen = 12;
};
static_assert(RecordFramingLayout::kKeyOffset + sizeof(std::uint64_t) ==
              RecordFramingLayout::kHeaderLen);

// Data records: the key is the record's timestamp; each record starts at a
// 4-byte-aligned offset of the payload.
struct DataRecordFraming : RecordFramingLayout {
  using Key = std::int64_t;
  static constexpr std::uint64_t kAlign = 4;
};

// Journal records: the key is the record's sequence; records follow each
// other without padding.
struct JournalRecordFraming : RecordFramingLayout {
  using Key = std::uint64_t;
  static constexpr std::uint64_t kAlign = 1;
};

// Bytes a record of `data_len` data bytes takes under `Framing`, padding
// included; the caller bounds `data_len`.
template <class Framing>
constexpr std::uint64_t framed_record_size(std::uint64_t data_len) {
  static_assert((Framing::kAlign & (Framing::kAlign - 1)) == 0, "alignment is a power of two");
  return (Framing::kHeaderLen + data_len + Framing::kAlign - 1) & ~(Framing::kAlign - 1);
}
static_assert(framed_record_size<DataRecordFraming>(0) == 12);
static_assert(framed_record_size<DataRecordFraming>(1) == 16);
static_assert(framed_record_size<JournalRecordFraming>(1) == 13);

// The open block as its segment's state words give it. Plain value.
struct OpenBlock {
  std::uint64_t at = 0;       // absolute offset of the block header
  std::uint64_t payload = 0;  // raw payload bytes counted so far
  std::uint64_t count = 0;    // records counted so far

  std::uint64_t payload_at() const { return at + BlockHeader::kSize; }
  std::uint64_t end() const { return payload_at() + payload; }
};

template <class Framing>
class BlockEngine {
 public:
  using Key = typename Framing::Key;

  // `span` is the segment's mapped file; `what` names it in errors.
  BlockEngine(MutByteSpan span, std::string_view what) : out_(span, what) {}

  // One whole record (header, data, padding) into `out`, which must be
  // exactly framed_record_size bytes: a slot of another size is an internal
  // fault, since the caller sized it.
  static void encode_record(MutByteSpan out, Key key, ByteSpan data);

  // ---- The open block, one step each. ----

  // A new open block at `at`: its header is zeroed, so no record counts
  // until the header is written for it (count_records).
  Result<OpenBlock> start_block(std::uint64_t at) const;
  // The record's bytes right behind the records `block` counts; returns
  // their offset in the payload. The block itself is unchanged: nothing
  // counts the record yet.
  Result<std::uint64_t> put_record(const OpenBlock& block, Key key, ByteSpan data) const;
  // The block header's three size fields rewritten to count what `block`
  // says (uncompressed size equal to the payload); the flags and the
  // reserved word stay as they are.
  Status count_records(const OpenBlock& block) const;
  // The same fields at the block header at `at`, to any values.
  Status store_sizes(std::uint64_t at, std::uint64_t payload, std::uint64_t count,
                     std::uint64_t uncompressed) const;

  // ---- The last record of the open block, rewritten in place. ----

  // One step each, in the order the caller's commit rule needs: a
  // correction writes the length first, an append last, so that a kill
  // before it leaves the record as it was.
  // The record's length word.
  Status put_record_length(std::uint64_t record_at, std::uint64_t data_len) const;
  // `part` at byte `data_offset` of the record's data; the key stays.
  Status put_record_data(std::uint64_t record_at, std::uint64_t data_offset, ByteSpan part) const;
  // Zeros from the end of `data_len` data bytes to the record's `size`.
  Status pad_record(std::uint64_t record_at, std::uint64_t data_len, std::uint64_t size) const;

  // ---- Sealed blocks. ----

  // The open block's raw payload compressed as a whole; the codec returns
  // its own buffer, so the raw bytes may be overwritten afterwards.
  Result<Bytes> compress(const OpenBlock& block, std::uint8_t level, std::uint8_t type) const;
  // The header of `block` sealed into `compressed_len` bytes.
  static BlockHeader sealed_header(const OpenBlock& block, std::uint64_t compressed_len);
  // A whole block at `at`: the payload first, then the header, so a header
  // that a reopen reads never counts a payload not wholly there.
  Status write_block(std::uint64_t at, const BlockHeader& header, ByteSpan payload) const;
  // `len` bytes from `from` to `to` (the ranges may overlap): one part of
  // moving a staged sealed block into place.
  Status move_bytes(std::uint64_t to, std::uint64_t from, std::uint64_t len) const;

 private:
  ByteWriter out_;
};

extern template class BlockEngine<DataRecordFraming>;
extern template class BlockEngine<JournalRecordFraming>;

}  // namespace kelvaran
