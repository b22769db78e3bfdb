// The header of a journal segment file: the common header (src/header.h)
// with file type 3, a 41-byte TLV area and seven 64-bit state words, 108
// bytes as this version writes it.
//
//   0  "KVAR"   4  version u16 (1)   6  file_type u8 (3)   7  meta_len u16 (41)
//   9  TLV 1 creation time u64 (Unix ms, never read back)
//  20  TLV 2 base sequence u64        31  TLV 3 max file size u64
//  42  TLV 4 compression level u8     46  TLV 5 compression type u8
//  50  state_length u16 (56)          52  state words, below
// 108  blocks back to back, then unused bytes
//
// State words (u64, from byte 52):
//   0 file length   1 write position (absolute: where the next block goes)
//   2 record count  3 raw bytes (12 + data length per record)
//   4 pending block offset from byte 108, all ones when none
//   5 pending block payload bytes   6 pending block record count
//
// Pure functions over caller-owned views; nothing is kept or locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "header.h"
#include "util/bytes.h"
#include "util/error.h"

namespace kelvaran {

inline constexpr std::size_t kJournalStateWords = 7;
inline constexpr std::size_t kJournalStateLen = kJournalStateWords * sizeof(std::uint64_t);
inline constexpr std::size_t kJournalHeaderLen = kStateAreaOffset + kJournalStateLen;
// Blocks start here whatever a header's meta_len and state_length say.
inline constexpr std::uint64_t kJournalDataStart = kJournalHeaderLen;
static_assert(kJournalHeaderLen == 108);
static_assert(kHeaderPrefixLen + kHeaderMetaLen + kStateLengthFieldLen + kJournalStateLen == 108);

// State word 4 when there is no pending block.
inline constexpr std::uint64_t kNoPendingBlock = std::numeric_limits<std::uint64_t>::max();

// The seven state words as one value. Plain value.
struct JournalSegmentState {
  std::uint64_t file_length = 0;
  std::uint64_t write_position = kJournalDataStart;
  std::uint64_t record_count = 0;
  std::uint64_t raw_bytes = 0;
  std::optional<std::uint64_t> pending_block;  // offset from the data start
  std::uint64_t pending_payload = 0;
  std::uint64_t pending_count = 0;

  // The words of a new, empty file of `file_length` bytes.
  static JournalSegmentState fresh(std::uint64_t file_length);

  // The words at bytes 52..107; InvalidData when the view is shorter.
  static Result<JournalSegmentState> decode(ByteSpan header);
  // Writes all seven words at bytes 52..107. A view shorter than the header
  // is InvalidData and nothing is written.
  Status write(MutByteSpan view) const;

  bool operator==(const JournalSegmentState&) const = default;
};

// The header values a journal segment is opened with.
struct JournalHeaderMeta {
  std::uint16_t version = kFileVersion;
  std::uint16_t meta_len = kHeaderMetaLen;
  std::uint16_t state_length = kJournalStateLen;
  std::uint64_t base_sequence = 0;
  std::uint64_t max_file_size = 0;
  std::uint8_t compress_level = 0;
  std::uint8_t compress_type = 0;
};

// Writes the whole 108-byte header: the five TLVs of `meta` (its start key
// is the base sequence) and `state`. The view must hold the header; a
// shorter one is an internal fault, since creation sized it.
void encode_journal_header(MutByteSpan view, const HeaderMeta& meta,
                           const JournalSegmentState& state);

// Checks the header at the start of `bytes` (the whole file) and returns its
// values; every check names what is wrong. A version newer than ours is
// logged and read. The expected base sequence is the one the file name holds.
Result<JournalHeaderMeta> parse_journal_header(ByteSpan bytes, std::uint64_t expected_base);

// True when `header` (the first bytes of a journal segment file of
// `file_len` bytes, named by `expected_base`) is what a creation killed
// while writing the header leaves: a part of the header a creation writes,
// from its first byte on (the magic alone, magic and version, ..., up to
// all but the last state words), and only zeros after it. Such a segment
// never held a record: records are added only once the header is flushed.
// The caller makes sure the bytes after `header` are zero too. A complete
// header, or any byte that differs from what a creation writes, is false.
bool journal_header_cut_short(ByteSpan header, std::uint64_t file_len, std::uint64_t expected_base);

// The TLV area of a journal header. Unlike the common reader it fails on an
// entry that overruns the area and requires four of the five fields.
Result<JournalHeaderMeta> parse_journal_meta(ByteSpan bytes, std::uint16_t meta_len);

}  // namespace kelvaran
