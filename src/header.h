// The common fixed header of data, index and journal segment files, the TLV
// entry encoding shared with the meta file and the journal records, and the
// naming of segment files.
//
// Header layout (little-endian):
//   0  magic "KVAR"             4  version u16        6  file_type u8
//   7  meta_len u16             9  TLV area (meta_len bytes)
//   9 + meta_len   state_length u16
//   11 + meta_len  state area (state_length bytes)
//
// Everything here is a pure function over caller-owned byte views: nothing is
// kept, nothing is locked. Readers treat the bytes as untrusted input; writers
// never touch a byte outside the view they are given.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"
#include "util/file.h"

namespace kelvaran {

// ---- TLV entries: u8 tag, u16 length, then `length` bytes of value. ----

inline constexpr std::size_t kTlvEntryHeaderLen = 3;
inline constexpr std::size_t kTlvMaxValueLen = 0xFFFF;

struct TlvEntry {
  std::uint8_t tag = 0;
  ByteSpan value;

  // The value as a number when it has exactly that width, else nullopt.
  std::optional<std::uint8_t> as_u8() const;
  std::optional<std::uint64_t> as_u64() const;
};

// Walks the entries of a TLV area. The three readers of such areas differ in
// what an overrunning entry or a trailing partial header means, so the cursor
// only reports what it finds and leaves the policy to them. The area must
// outlive the cursor.
class TlvCursor {
 public:
  explicit TlvCursor(ByteSpan area) : area_(area) {}

  // True when fewer bytes than an entry header remain.
  bool at_end() const { return remaining() < kTlvEntryHeaderLen; }
  std::size_t remaining() const { return area_.size() - pos_; }
  std::size_t position() const { return pos_; }

  // The entry at the cursor, moving past it. nullopt when at_end() or when
  // the entry's value runs past the area; the cursor then stays where it is.
  std::optional<TlvEntry> next();

 private:
  ByteSpan area_;
  std::size_t pos_ = 0;
};

// Size of one encoded entry with a value of `value_len` bytes.
constexpr std::size_t tlv_entry_len(std::size_t value_len) {
  return kTlvEntryHeaderLen + value_len;
}

// Appends one entry. A value longer than kTlvMaxValueLen is an internal fault:
// callers that take values from users check the length with their own message.
void append_tlv(Bytes& out, std::uint8_t tag, ByteSpan value);
void append_tlv_u8(Bytes& out, std::uint8_t tag, std::uint8_t value);
void append_tlv_u64(Bytes& out, std::uint8_t tag, std::uint64_t value);

// ---- The common file header. ----

inline constexpr std::array<std::uint8_t, 4> kFileMagic = {'K', 'V', 'A', 'R'};
// The version this engine writes; newer ones are read with a warning.
inline constexpr std::uint16_t kFileVersion = 1;

inline constexpr std::uint8_t kFileTypeIndex = 1;
inline constexpr std::uint8_t kFileTypeData = 2;
inline constexpr std::uint8_t kFileTypeJournal = 3;

inline constexpr std::size_t kHeaderMagicOffset = 0;
inline constexpr std::size_t kHeaderVersionOffset = 4;
inline constexpr std::size_t kHeaderFileTypeOffset = 6;
inline constexpr std::size_t kHeaderMetaLenOffset = 7;
inline constexpr std::size_t kHeaderPrefixLen = 9;
inline constexpr std::size_t kHeaderTlvAreaOffset = kHeaderPrefixLen;
static_assert(kHeaderMetaLenOffset + sizeof(std::uint16_t) == kHeaderPrefixLen);
// The state_length field that follows the TLV area.
inline constexpr std::size_t kStateLengthFieldLen = 2;

// The five TLVs every writer puts into the header area.
inline constexpr std::uint8_t kTagCreateTime = 1;
inline constexpr std::uint8_t kTagStartKey = 2;
inline constexpr std::uint8_t kTagMaxFileSize = 3;
inline constexpr std::uint8_t kTagCompressLevel = 4;
inline constexpr std::uint8_t kTagCompressType = 5;

inline constexpr std::size_t kTlvCreateTimeOffset = kHeaderTlvAreaOffset;
inline constexpr std::size_t kTlvStartKeyOffset = kTlvCreateTimeOffset + tlv_entry_len(8);
inline constexpr std::size_t kTlvMaxFileSizeOffset = kTlvStartKeyOffset + tlv_entry_len(8);
inline constexpr std::size_t kTlvCompressLevelOffset = kTlvMaxFileSizeOffset + tlv_entry_len(8);
inline constexpr std::size_t kTlvCompressTypeOffset = kTlvCompressLevelOffset + tlv_entry_len(1);
inline constexpr std::size_t kHeaderMetaLen =
    kTlvCompressTypeOffset + tlv_entry_len(1) - kHeaderTlvAreaOffset;
static_assert(kTlvStartKeyOffset == 20 && kTlvMaxFileSizeOffset == 31);
static_assert(kTlvCompressLevelOffset == 42 && kTlvCompressTypeOffset == 46);
static_assert(kHeaderMetaLen == 41);

// Where state_length and the state area sit in a header written with the
// standard 41-byte TLV area.
inline constexpr std::size_t kStateLengthOffset = kHeaderTlvAreaOffset + kHeaderMetaLen;
inline constexpr std::size_t kStateAreaOffset = kStateLengthOffset + kStateLengthFieldLen;
static_assert(kStateAreaOffset == 52);

inline constexpr std::size_t kStateWordLen = sizeof(std::int64_t);

// The nine state words of a data segment, each exactly as stored: nothing is
// checked, floored or interpreted here, so a damaged file reaches the data
// segment as it is (the segment owns what the words mean). The fields are
// declared in the order the words are stored, and that order is named
// nowhere else: the word indexes below are taken from it, and the byte
// checks after them hold it to the format. Plain value.
struct DataHeaderState {
  std::int64_t min_timestamp = 0;
  std::int64_t max_timestamp = 0;
  std::int64_t write_end = 0;  // absolute offset where the used data area ends
  std::int64_t record_count = 0;
  std::int64_t raw_bytes = 0;  // data length + 12 per record
  // From the data start; all ones when no block is open.
  std::int64_t open_block_offset = 0;
  std::int64_t open_block_payload = 0;
  std::int64_t open_block_count = 0;
  std::int64_t invalid_count = 0;  // deleted or superseded records

  bool operator==(const DataHeaderState&) const = default;
};

// The index segment's one state word, as stored. Plain value.
struct IndexHeaderState {
  // Absolute offset just past the last entry.
  std::uint64_t wrote_position = 0;

  bool operator==(const IndexHeaderState&) const = default;
};

// Data segments: nine 64-bit state words.
inline constexpr std::size_t kDataStateWords = sizeof(DataHeaderState) / kStateWordLen;
inline constexpr std::size_t kDataStateLen = kDataStateWords * kStateWordLen;
inline constexpr std::size_t kDataHeaderLen = kStateAreaOffset + kDataStateLen;
static_assert(kDataStateWords == 9 && sizeof(DataHeaderState) == kDataStateLen);
static_assert(std::has_unique_object_representations_v<DataHeaderState>, "no padding");
static_assert(kHeaderPrefixLen + kHeaderMetaLen + kStateLengthFieldLen + kDataStateLen == 124);
static_assert(kDataHeaderLen == 124);

// Word indexes of the data state area, for the in-place writes of a run.
inline constexpr std::size_t kStateMinTimestamp =
    offsetof(DataHeaderState, min_timestamp) / kStateWordLen;
inline constexpr std::size_t kStateMaxTimestamp =
    offsetof(DataHeaderState, max_timestamp) / kStateWordLen;
inline constexpr std::size_t kStateWriteEnd = offsetof(DataHeaderState, write_end) / kStateWordLen;
inline constexpr std::size_t kStateRecordCount =
    offsetof(DataHeaderState, record_count) / kStateWordLen;
inline constexpr std::size_t kStateRawBytes = offsetof(DataHeaderState, raw_bytes) / kStateWordLen;
inline constexpr std::size_t kStateOpenBlockOffset =
    offsetof(DataHeaderState, open_block_offset) / kStateWordLen;
inline constexpr std::size_t kStateOpenBlockPayload =
    offsetof(DataHeaderState, open_block_payload) / kStateWordLen;
inline constexpr std::size_t kStateOpenBlockCount =
    offsetof(DataHeaderState, open_block_count) / kStateWordLen;
inline constexpr std::size_t kStateInvalidCount =
    offsetof(DataHeaderState, invalid_count) / kStateWordLen;
// The byte of each word in a header written with the standard TLV area.
static_assert(kStateAreaOffset + kStateMinTimestamp * kStateWordLen == 52);
static_assert(kStateAreaOffset + kStateMaxTimestamp * kStateWordLen == 60);
static_assert(kStateAreaOffset + kStateWriteEnd * kStateWordLen == 68);
static_assert(kStateAreaOffset + kStateRecordCount * kStateWordLen == 76);
static_assert(kStateAreaOffset + kStateRawBytes * kStateWordLen == 84);
static_assert(kStateAreaOffset + kStateOpenBlockOffset * kStateWordLen == 92);
static_assert(kStateAreaOffset + kStateOpenBlockPayload * kStateWordLen == 100);
static_assert(kStateAreaOffset + kStateOpenBlockCount * kStateWordLen == 108);
static_assert(kStateAreaOffset + kStateInvalidCount * kStateWordLen == 116);
static_assert(kStateInvalidCount + 1 == kDataStateWords);

// The words in stored order, for code that moves a run of them.
using DataStateWords = std::array<std::int64_t, kDataStateWords>;
constexpr DataStateWords data_state_words(const DataHeaderState& s) {
  return std::bit_cast<DataStateWords>(s);
}
constexpr DataHeaderState data_header_state(const DataStateWords& words) {
  return std::bit_cast<DataHeaderState>(words);
}
static_assert(data_state_words(DataHeaderState{.write_end = 7})[kStateWriteEnd] == 7);

// Index segments: one state word; the header lives in a 128-byte reserved
// area where the entries begin.
inline constexpr std::size_t kIndexStateLen = sizeof(IndexHeaderState);
inline constexpr std::size_t kIndexHeaderUsedLen = kStateAreaOffset + kIndexStateLen;
inline constexpr std::size_t kIndexHeaderReservedLen = 128;
static_assert(kIndexStateLen == kStateWordLen);
static_assert(kStateAreaOffset + offsetof(IndexHeaderState, wrote_position) == 52);
static_assert(kIndexHeaderUsedLen == 60);
static_assert(kIndexHeaderUsedLen <= kIndexHeaderReservedLen);

// The five values of the header's TLV area. Absent entries read as 0.
struct HeaderMeta {
  std::uint64_t create_time = 0;  // Unix milliseconds
  // Data: start offset. Index: start timestamp (an i64 stored as its bits).
  // Journal: base sequence.
  std::uint64_t start_key = 0;
  std::uint64_t max_file_size = 0;
  std::uint8_t compress_level = 0;
  std::uint8_t compress_type = 0;

  bool operator==(const HeaderMeta&) const = default;
};

struct HeaderPrefix {
  std::array<std::uint8_t, 4> magic = kFileMagic;
  std::uint16_t version = 0;
  std::uint8_t file_type = 0;
  std::uint16_t meta_len = 0;
};

// In-memory image of one header: what the readers return and the writers take.
struct FileHeader {
  std::array<std::uint8_t, 4> magic = kFileMagic;
  std::uint16_t version = kFileVersion;
  std::uint8_t file_type = 0;
  std::uint16_t meta_len = kHeaderMetaLen;
  std::uint16_t state_length = 0;
  HeaderMeta meta;
  // Where the file's content begins: 11 + meta_len + state_length for data
  // files, always 128 for index files.
  std::uint64_t header_len = 0;
  // The state words of the kind: decode_data and encode_data use
  // `data_state` only, decode_index and encode_index `index_state` only.
  DataHeaderState data_state;
  IndexHeaderState index_state;

  // Write a header of this version at offset 0: magic, version 1, the file
  // type, meta_len 41, the five TLVs from `h.meta`, the state length of the
  // kind and its state words. The other fields of `h` are not consulted. The
  // view's size comes from the caller's own checks, so one too small for the
  // header is an engine bug: an internal fault, with nothing written.
  static void encode_data(const FileHeader& h, MutByteSpan view);
  // Bytes 60..127 are left as they are. Needs the whole 128-byte reserved
  // area, since a shorter file could not be read back.
  static void encode_index(const FileHeader& h, MutByteSpan view);
  // The 41-byte TLV area at offset 9.
  static void encode_meta_tlvs(MutByteSpan view, const HeaderMeta& meta);

  // Whether a reader logs the warning for a version newer than ours; a
  // reader that maps a file it opened before has said it once already.
  enum class VersionWarning { Log, Quiet };

  // The 9-byte prefix; warns on a version newer than ours.
  static Result<HeaderPrefix> parse_prefix(ByteSpan bytes,
                                           VersionWarning warning = VersionWarning::Log);
  // The TLV area [9, 9 + meta_len); an entry overrunning it ends the walk.
  static Result<HeaderMeta> parse_meta_tlvs(ByteSpan bytes, std::uint16_t meta_len);
  static Result<FileHeader> decode_data(ByteSpan bytes,
                                        VersionWarning warning = VersionWarning::Log);
  static Result<FileHeader> decode_index(ByteSpan bytes);

  // Re-reads prefix and state_length from the file, requires the file type
  // and the whole state area to be there and a state word at `field_offset`
  // to fit; returns the absolute offset of the state area.
  // A segment resolving its state area once at open passes Quiet: its
  // header decode has already said what there is to say about the version.
  static Result<std::uint64_t> state_field_offset(ByteSpan bytes, std::uint8_t expected_type,
                                                  std::uint64_t field_offset,
                                                  VersionWarning warning = VersionWarning::Log);
  // The state words first_word .. first_word + N - 1 of a file of
  // `expected_type`, after the checks above for the last of them (the file
  // kind owns what the words mean). A failed check reads or writes nothing;
  // an empty run is an internal fault.
  static Status read_state_words(ByteSpan bytes, std::uint8_t expected_type, std::size_t first_word,
                                 std::span<std::int64_t> out);
  static Status write_state_words(MutByteSpan view, std::uint8_t expected_type,
                                  std::size_t first_word, std::span<const std::int64_t> words);

  // "truncated {what}: need {needed} bytes, got {available}" when short.
  static Status check_len(std::uint64_t available, std::uint64_t needed, std::string_view what);
};

// True for a segment file whose header was never written, as a creation
// interrupted before its header reached the disk leaves it: shorter than the
// 9-byte prefix, or every byte looked at zero. Records are written only after
// the header is flushed, so such a file holds none. A zero prefix with
// anything set after it is damage, not an unfinished creation: the file may
// hold records and must not be taken for empty. `prefix` is the file's first
// kNeverWrittenProbeLen bytes, or all of a shorter file.
inline constexpr std::size_t kNeverWrittenProbeLen = 4096;
bool header_never_written(ByteSpan prefix);

// ---- Segment file names: the start in decimal, zero-padded to 20. ----

inline constexpr std::size_t kSegmentNameWidth = 20;

// Data segments: always 20 digits.
std::string segment_file_name_unsigned(std::uint64_t start);
// Index and journal segments: a negative start keeps its minus sign first,
// then zeros, 20 characters in all.
std::string segment_file_name_signed(std::int64_t start);

// Parse-back for directory scans: an optional '+', then one or more ASCII
// digits, no overflow. Anything else is not a segment name.
std::optional<std::uint64_t> parse_segment_name_unsigned(std::string_view name);
// As above, with an optional '+' or '-'; a lone sign is not a name.
std::optional<std::int64_t> parse_segment_name_signed(std::string_view name);

// One file of a segment folder.
template <class Start>
struct SegmentFile {
  Start start;
  Path path;
  std::uint64_t size = 0;
};

// The plain files of `dir` whose names (extension aside) parse as segment
// starts, ascending by start; of two names for one start the first by name
// stays. Names are parsed before anything is asked of the file system, and
// only plain files count: reading a device's or a pipe's "header" could
// block. A folder that does not exist holds none; any other failure is Io,
// so a live folder is never taken for an empty one.
Result<std::vector<SegmentFile<std::uint64_t>>> list_segment_files_unsigned(const Path& dir);
Result<std::vector<SegmentFile<std::int64_t>>> list_segment_files_signed(const Path& dir);

// Leaves out the last file of a scan (the greatest start) when its header was
// never written (header_never_written): what a crash between creating a
// segment file and flushing its header leaves. It cannot hold a record, so
// the owner opens as if it had never been created. With `remove` the file is
// deleted too, with a warning naming `kind`; a read-only owner only skips
// it, since a writer may be creating it at this moment. A file that cannot be
// read, or not removed, stays in the scan as before.
void drop_unwritten_last_segment(std::vector<SegmentFile<std::uint64_t>>& files,
                                 std::string_view kind, bool remove);
void drop_unwritten_last_segment(std::vector<SegmentFile<std::int64_t>>& files,
                                 std::string_view kind, bool remove);
// The same for every file of the scan, for an owner that creates segments
// below its greatest one (a continuous index filling a hole), so a crash can
// leave a headerless file at any start.
void drop_unwritten_segments(std::vector<SegmentFile<std::int64_t>>& files, std::string_view kind,
                             bool remove);

}  // namespace kelvaran
