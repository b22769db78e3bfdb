/*
 * Encodes and decodes the fixed segment-file header over caller-owned byte views, names and lists
 * segment files, and drops headerless ones found at open. The writers encode_data and encode_index
 * both go through encode_common, which lays down the prefix, the five meta TLVs, state_length and
 * the state words. The readers run parse_prefix, then parse_meta_tlvs, then read_state_area, and
 * check the length before every read. In-place state access first resolves the state area through
 * state_words_at and state_field_offset, so a failed check moves no byte. Directory scans parse
 * names first, stat only the candidates, sort by start and then name, and keep one file per start.
 */
#include "header.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "codec.h"
#include "util/byte_reader.h"
#include "util/checked.h"
#include "util/fault.h"
#include "util/log.h"

namespace kelvaran {

namespace {

constexpr std::string_view kLogTarget = "kelvaran::header";

constexpr std::size_t kWordLen = kStateWordLen;

// The caller must have room for three bytes here; the value follows at p + 3.
void store_tlv_header(std::uint8_t* p, std::uint8_t tag, std::uint16_t len) {
  p[0] = tag;
  store_le<std::uint16_t>(p + 1, len);
}

// Writes one fixed-width TLV at `p`; returns the position after it.
template <class T>
std::uint8_t* store_tlv(std::uint8_t* p, std::uint8_t tag, T value) {
  // For a u64 the entry takes 3 + 8 = 11 bytes, so the create-time TLV at 9 puts the next one at
  // 20, the offset the layout asserts.
  store_tlv_header(p, tag, sizeof(T));
  store_le<T>(p + kTlvEntryHeaderLen, value);
  return p + tlv_entry_len(sizeof(T));
}

// Writes the prefix and the TLV area, then state_length and `words`.
void encode_common(MutByteSpan view, std::uint8_t file_type, const HeaderMeta& meta,
                   const std::int64_t* words, std::size_t word_count) {
  // Only encode_meta_tlvs checks the view itself; the kind-specific callers check the rest with
  // require_view before calling.
  std::uint8_t* p = view.data();
  std::memcpy(p + kHeaderMagicOffset, kFileMagic.data(), kFileMagic.size());
  store_le<std::uint16_t>(p + kHeaderVersionOffset, kFileVersion);
  p[kHeaderFileTypeOffset] = file_type;
  // meta_len must be 41 because encode_meta_tlvs writes exactly 41 bytes; state_length then lands
  // at 50 and the words start at 52.
  store_le<std::uint16_t>(p + kHeaderMetaLenOffset, kHeaderMetaLen);
  FileHeader::encode_meta_tlvs(view, meta);
  // A data header stores 9 * 8 = 72 here and an index header 1 * 8 = 8, both far below the u16
  // limit.
  store_le<std::uint16_t>(p + kStateLengthOffset,
                          static_cast<std::uint16_t>(word_count * kWordLen));
  for (std::size_t i = 0; i < word_count; ++i) {
    store_le<std::int64_t>(p + kStateAreaOffset + i * kWordLen, words[i]);
  }
}

// The view's size comes from the caller's own checks, so a short view is an engine bug rather than
// bad input, and it is raised before any byte is written.
void require_view(MutByteSpan view, std::size_t needed, std::string_view what) {
  if (view.size() < needed) {
    internal_fault(fmt::format("{} needs a view of {} bytes, got {}", what, needed, view.size()));
  }
}

// The absolute offset of `count` state words from `first_word` after the
// checks of state_field_offset for the last of them.
Result<std::uint64_t> state_words_at(ByteSpan bytes, std::uint8_t expected_type,
                                     std::size_t first_word, std::size_t count) {
  // A count of zero would underflow count - 1 and make the whole check meaningless.
  if (count == 0) internal_fault("a state word access needs at least one word");
  // Only the last word is checked, because it covers the run. For example, first_word 2 with count
  // 3 gives last_word 4 and last_field 32, and state_field_offset then requires 32 + 8 <=
  // state_length.
  const auto last_word = checked_add<std::uint64_t>(first_word, count - 1);
  const auto last_field =
      last_word ? checked_mul<std::uint64_t>(*last_word, kWordLen) : std::nullopt;
  if (!last_field) internal_fault("state word index overflows");
  KV_ASSIGN(const std::uint64_t state,
            FileHeader::state_field_offset(bytes, expected_type, *last_field));
  // state_field_offset proved state + last_field + 8 lies inside the bytes.
  return state + first_word * kWordLen;
}

// A decoded header of either kind: everything but the state words.
FileHeader decoded_header(const HeaderPrefix& prefix, const HeaderMeta& meta,
                          std::uint16_t state_length, std::uint64_t header_len) {
  // The state words stay at their defaults; each decoder fills only those of its own kind.
  FileHeader h;
  h.magic = prefix.magic;
  h.version = prefix.version;
  h.file_type = prefix.file_type;
  h.meta_len = prefix.meta_len;
  h.state_length = state_length;
  h.meta = meta;
  h.header_len = header_len;
  return h;
}

// Where the state area starts and how long it claims to be: the two bytes
// after the TLV area, which must be present (`what` names them if not).
struct StateArea {
  std::uint64_t at = 0;
  std::uint16_t length = 0;
};

Result<StateArea> read_state_area(ByteSpan bytes, std::uint16_t meta_len, std::string_view what) {
  // meta_len is a u16, so this cannot overflow. With the standard 41, the length sits at 50 and
  // the area starts at 52.
  const std::uint64_t length_at = kHeaderTlvAreaOffset + std::uint64_t{meta_len};
  const std::uint64_t at = length_at + kStateLengthFieldLen;
  // Both state_length bytes must be present before they are read; a file ending inside them is
  // reported as truncated and names `what`.
  KV_TRY(FileHeader::check_len(bytes.size(), at, what));
  KV_ASSIGN(const std::uint16_t length, ByteReader(bytes, "header").u16(length_at));
  return StateArea{at, length};
}

}  // namespace

// ---- TLV entries ----

std::optional<std::uint8_t> TlvEntry::as_u8() const {
  // A value of the wrong width gives nullopt, so parse_meta_tlvs keeps the field it had instead of
  // misreading a short or long entry.
  if (value.size() != sizeof(std::uint8_t)) return std::nullopt;
  return value[0];
}

std::optional<std::uint64_t> TlvEntry::as_u64() const {
  if (value.size() != sizeof(std::uint64_t)) return std::nullopt;
  // Eight bytes were just proven present, so this read is not expected to fail; a failure still
  // maps to nullopt rather than a value.
  const Result<std::uint64_t> v = ByteReader(value).u64(0);
  return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
}

std::optional<TlvEntry> TlvCursor::next() {
  // A trailing fragment of one or two bytes ends the walk silently; the cursor never reads it.
  if (at_end()) return std::nullopt;
  const ByteReader r(area_, "TLV area");
  const Result<std::uint8_t> tag = r.u8(pos_);
  const Result<std::uint16_t> len = r.u16(pos_ + 1);
  if (!tag || !len) return std::nullopt;
  // On an overrun pos_ is left unchanged, so every later next() returns nullopt again and a loop
  // over it ends.
  const Result<ByteSpan> value = r.span(pos_ + kTlvEntryHeaderLen, *len);
  if (!value) return std::nullopt;
  // It advances by header plus value. For example, a length of 8 moves 11 bytes and a length of 0
  // moves 3.
  pos_ += tlv_entry_len(*len);
  return TlvEntry{*tag, *value};
}

void append_tlv(Bytes& out, std::uint8_t tag, ByteSpan value) {
  // The length field is a u16, so 65535 is the largest value it can describe.
  if (value.size() > kTlvMaxValueLen) {
    internal_fault(fmt::format("TLV value of {} bytes exceeds {}", value.size(), kTlvMaxValueLen));
  }
  std::uint8_t head[kTlvEntryHeaderLen];
  store_tlv_header(head, tag, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), head, head + kTlvEntryHeaderLen);
  out.insert(out.end(), value.begin(), value.end());
}

void append_tlv_u8(Bytes& out, std::uint8_t tag, std::uint8_t value) {
  append_tlv(out, tag, ByteSpan(&value, 1));
}

void append_tlv_u64(Bytes& out, std::uint8_t tag, std::uint64_t value) {
  // store_le fills the buffer little-endian, the byte order the header layout uses.
  std::uint8_t buf[sizeof value];
  store_le(buf, value);
  append_tlv(out, tag, ByteSpan(buf, sizeof buf));
}

// ---- Writers ----

void FileHeader::encode_meta_tlvs(MutByteSpan view, const HeaderMeta& meta) {
  // The area ends at 9 + 41 = 50, so the view needs at least 50 bytes.
  require_view(view, kHeaderTlvAreaOffset + kHeaderMetaLen, "header TLV area");
  std::uint8_t* p = view.data() + kHeaderTlvAreaOffset;
  // The tag order is fixed: the entries land at 9, 20, 31, 42 and 46, the offsets that the
  // header's asserts pin down.
  p = store_tlv<std::uint64_t>(p, kTagCreateTime, meta.create_time);
  p = store_tlv<std::uint64_t>(p, kTagStartKey, meta.start_key);
  p = store_tlv<std::uint64_t>(p, kTagMaxFileSize, meta.max_file_size);
  p = store_tlv<std::uint8_t>(p, kTagCompressLevel, meta.compress_level);
  // The position after the last entry is dropped, since the area ends exactly there at 50.
  store_tlv<std::uint8_t>(p, kTagCompressType, meta.compress_type);
}

void FileHeader::encode_data(const FileHeader& h, MutByteSpan view) {
  // A data header needs 124 bytes: 52 up to the state area plus nine 8-byte words.
  require_view(view, kDataHeaderLen, "data header");
  // bit_cast yields the words in field declaration order, which is their stored order.
  const DataStateWords words = data_state_words(h.data_state);
  encode_common(view, kFileTypeData, h.meta, words.data(), words.size());
}

void FileHeader::encode_index(const FileHeader& h, MutByteSpan view) {
  // All 128 reserved bytes are required even though only 60 are written, so the result can be read
  // back by decode_index.
  require_view(view, kIndexHeaderReservedLen, "index header");
  // The u64 wrote_position goes out as one i64 word with its bits unchanged.
  const auto words =
      std::bit_cast<std::array<std::int64_t, kIndexStateLen / kWordLen>>(h.index_state);
  encode_common(view, kFileTypeIndex, h.meta, words.data(), words.size());
}

// ---- Readers ----

Status FileHeader::check_len(std::uint64_t available, std::uint64_t needed, std::string_view what) {
  if (available < needed) {
    return fail_invalid("truncated {}: need {} bytes, got {}", what, needed, available);
  }
  return {};
}

Result<HeaderPrefix> FileHeader::parse_prefix(ByteSpan bytes, VersionWarning warning) {
  // All nine prefix bytes must be present before any of them is read.
  KV_TRY(check_len(bytes.size(), kHeaderPrefixLen, "fixed header prefix"));
  const ByteReader r(bytes, "header");
  HeaderPrefix out;
  KV_ASSIGN(const ByteSpan magic, r.span(kHeaderMagicOffset, out.magic.size()));
  std::copy(magic.begin(), magic.end(), out.magic.begin());
  // A wrong magic is its own error rather than a truncation or invalid-format failure.
  if (out.magic != kFileMagic) return fail(Error::invalid_magic());
  KV_ASSIGN(out.version, r.u16(kHeaderVersionOffset));
  // A newer version is only warned about here, never rejected; decode_index does its own strict
  // check.
  if (out.version > kFileVersion && warning == VersionWarning::Log) {
    log::warn(kLogTarget, "File has version {} but we know {}, parsing known fields only",
              out.version, kFileVersion);
  }
  KV_ASSIGN(out.file_type, r.u8(kHeaderFileTypeOffset));
  // meta_len is not bounded here; each later reader checks it against the bytes it has.
  KV_ASSIGN(out.meta_len, r.u16(kHeaderMetaLenOffset));
  return out;
}

Result<HeaderMeta> FileHeader::parse_meta_tlvs(ByteSpan bytes, std::uint16_t meta_len) {
  // Because meta_len is a u16, the end is at most 9 + 65535.
  const std::uint64_t end = kHeaderTlvAreaOffset + std::uint64_t{meta_len};
  KV_TRY(check_len(bytes.size(), end, "meta tlv"));
  HeaderMeta meta;
  // An entry that overruns the area ends the walk: what came before stands.
  TlvCursor cursor(bytes.subspan(kHeaderTlvAreaOffset, meta_len));
  while (auto e = cursor.next()) {
    switch (e->tag) {
      // A wrong-width entry keeps the earlier value, and a repeated tag takes the last well-formed
      // entry.
      case kTagCreateTime: meta.create_time = e->as_u64().value_or(meta.create_time); break;
      case kTagStartKey: meta.start_key = e->as_u64().value_or(meta.start_key); break;
      case kTagMaxFileSize: meta.max_file_size = e->as_u64().value_or(meta.max_file_size); break;
      case kTagCompressLevel: meta.compress_level = e->as_u8().value_or(meta.compress_level); break;
      case kTagCompressType: meta.compress_type = e->as_u8().value_or(meta.compress_type); break;
      default: break;  // fields of later versions
    }
  }
  return meta;
}

Result<FileHeader> FileHeader::decode_data(ByteSpan bytes, VersionWarning warning) {
  KV_ASSIGN(HeaderPrefix prefix, parse_prefix(bytes, warning));
  KV_ASSIGN(HeaderMeta meta, parse_meta_tlvs(bytes, prefix.meta_len));
  // An unknown codec fails the decode here, before the state area is read.
  KV_TRY(validate_compress_type(meta.compress_type));

  KV_ASSIGN(const StateArea state, read_state_area(bytes, prefix.meta_len, "data state_length"));
  const std::uint64_t state_at = state.at;
  const std::uint16_t state_length = state.length;
  // A shorter state is rejected, but a longer one from a later version is accepted.
  if (state_length < kDataStateLen) {
    return fail_invalid("data state_length {} is smaller than v1 {}", state_length, kDataStateLen);
  }
  // For example, 52 + 72 = 124. A longer state from a later version moves the content start past
  // it, so its extra words are never taken for records.
  const std::uint64_t header_len = state_at + state_length;
  // The whole declared state area must be present, not just the nine words read below.
  KV_TRY(check_len(bytes.size(), header_len, "data header"));

  FileHeader h = decoded_header(prefix, meta, state_length, header_len);
  // Words past the ninth belong to later versions.
  const ByteReader r(bytes, "data header");
  DataStateWords words{};
  // Only the first nine words are read, each as stored and without interpretation.
  for (std::size_t i = 0; i < words.size(); ++i) {
    KV_ASSIGN(words[i], r.i64(state_at + i * kWordLen));
  }
  h.data_state = data_header_state(words);
  return h;
}

Result<FileHeader> FileHeader::decode_index(ByteSpan bytes) {
  KV_ASSIGN(HeaderPrefix prefix, parse_prefix(bytes));
  // Index entries have no version-tolerant reading: their layout is fixed.
  if (prefix.version != kFileVersion) {
    return fail_invalid("unsupported index file version {}, expected {}", prefix.version,
                        kFileVersion);
  }
  KV_ASSIGN(HeaderMeta meta, parse_meta_tlvs(bytes, prefix.meta_len));
  KV_TRY(validate_compress_type(meta.compress_type));

  KV_ASSIGN(const StateArea state, read_state_area(bytes, prefix.meta_len, "index state_length"));
  const std::uint64_t state_at = state.at;
  const std::uint16_t state_length = state.length;
  if (state_length < kIndexStateLen) {
    return fail_invalid("index state_length {} is smaller than v1 {}", state_length,
                        kIndexStateLen);
  }
  // With meta_len 41 the state starts at 52, so state_length may be at most 76 before the header
  // would run into the entries at 128.
  const std::uint64_t content_end = state_at + state_length;
  if (content_end > kIndexHeaderReservedLen) {
    return fail_invalid("index header content length {} exceeds reserved entry start {}",
                        content_end, kIndexHeaderReservedLen);
  }
  // The full reserved area must exist, since entries begin at 128.
  KV_TRY(check_len(bytes.size(), kIndexHeaderReservedLen, "index header reserved area"));

  // header_len is always 128 for index files, whatever meta_len and state_length say.
  FileHeader h = decoded_header(prefix, meta, state_length, kIndexHeaderReservedLen);
  KV_ASSIGN(h.index_state.wrote_position, ByteReader(bytes, "index header").u64(state_at));
  return h;
}

bool header_never_written(ByteSpan prefix) {
  // A file too short to hold the prefix, including an empty one, counts as never written.
  if (prefix.size() < kHeaderPrefixLen) return true;
  // Every byte looked at must be zero; one set byte anywhere in the probe means the header was
  // written or the file is damaged.
  return std::all_of(prefix.begin(), prefix.end(), [](std::uint8_t b) { return b == 0; });
}

// ---- In-place state writes ----

Result<std::uint64_t> FileHeader::state_field_offset(ByteSpan bytes, std::uint8_t expected_type,
                                                     std::uint64_t field_offset,
                                                     VersionWarning warning) {
  // The prefix is re-parsed on every call, so a header changed since open is still checked before
  // anything is written.
  KV_ASSIGN(HeaderPrefix prefix, parse_prefix(bytes, warning));
  if (prefix.file_type != expected_type) {
    return fail_invalid("unexpected file_type {}", prefix.file_type);
  }
  KV_ASSIGN(const StateArea state, read_state_area(bytes, prefix.meta_len, "state_length"));
  const std::uint64_t state_at = state.at;
  const std::uint16_t state_length = state.length;
  // The whole declared state area must lie inside the bytes, not only the word asked for.
  KV_TRY(check_len(bytes.size(), state_at + state_length, "state"));
  const auto field_end = checked_add<std::uint64_t>(field_offset, kWordLen);
  // For example, with a state_length of 72, offset 64 ends at 72 and passes, while offset 72 ends
  // at 80 and is rejected. The checked add keeps an offset near the u64 limit from wrapping past
  // this test.
  if (!field_end || *field_end > state_length) {
    return fail_invalid("state field offset {} exceeds state_length {}", field_offset,
                        state_length);
  }
  // This is the start of the state area, not of the field; callers add their own word offset.
  return state_at;
}

Status FileHeader::read_state_words(ByteSpan bytes, std::uint8_t expected_type,
                                    std::size_t first_word, std::span<std::int64_t> out) {
  KV_ASSIGN(const std::uint64_t at, state_words_at(bytes, expected_type, first_word, out.size()));
  const ByteReader r(bytes, "state words");
  // The words go into a local buffer first, so `out` is touched only after every read has
  // succeeded.
  DataStateWords words{};
  // At most nine words can be read, the size of the local buffer.
  if (out.size() > words.size()) internal_fault("more state words than a header holds");
  for (std::size_t i = 0; i < out.size(); ++i) {
    KV_ASSIGN(words[i], r.i64(at + i * kWordLen));
  }
  std::copy_n(words.begin(), out.size(), out.begin());
  return {};
}

Status FileHeader::write_state_words(MutByteSpan view, std::uint8_t expected_type,
                                     std::size_t first_word, std::span<const std::int64_t> words) {
  KV_ASSIGN(const std::uint64_t at, state_words_at(view, expected_type, first_word, words.size()));
  // state_words_at proved the whole run lies inside the view, so the first
  // store cannot fail after a partial write.
  KV_ASSIGN(const MutByteSpan run,
            ByteWriter(view, "state words").span(at, words.size() * kWordLen));
  const ByteWriter w(run, "state words");
  for (std::size_t i = 0; i < words.size(); ++i) KV_TRY(w.put_i64(i * kWordLen, words[i]));
  return {};
}

// ---- Segment file names ----

std::string segment_file_name_unsigned(std::uint64_t start) {
  // For example, a start of 42 becomes "00000000000000000042".
  return fmt::format("{:0{}}", start, kSegmentNameWidth);
}

std::string segment_file_name_signed(std::int64_t start) {
  // fmt puts the zeros after the sign and counts the sign in the width.
  return fmt::format("{:0{}}", start, kSegmentNameWidth);
}

namespace {

template <class T>
std::optional<T> parse_digits(std::string_view digits, bool negative) {
  // An empty string is rejected here, which also rules out a lone sign after the callers strip it.
  if (digits.empty()) return std::nullopt;
  // Only ASCII digits pass, so spaces, a second sign or a decimal point end the parse.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes the minus sign itself, which keeps i64 min in range.
  std::string buf;
  // For example, "9223372036854775808" with negative set parses to the i64 minimum; without the
  // sign it would be out of range.
  if (negative) buf.push_back('-');
  buf.append(digits);
  T value{};
  auto [end, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), value);
  // Overflow shows up as result_out_of_range, and anything left unconsumed also rejects the name.
  if (ec != std::errc() || end != buf.data() + buf.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_segment_name_unsigned(std::string_view name) {
  // A '-' is not stripped here, so it fails the digit check and a negative name is never a data
  // segment.
  if (name.starts_with('+')) name.remove_prefix(1);
  return parse_digits<std::uint64_t>(name, false);
}

std::optional<std::int64_t> parse_segment_name_signed(std::string_view name) {
  bool negative = false;
  if (name.starts_with('+') || name.starts_with('-')) {
    negative = name.front() == '-';
    name.remove_prefix(1);
  }
  return parse_digits<std::int64_t>(name, negative);
}

namespace {

template <class Start, class Parse>
Result<std::vector<SegmentFile<Start>>> list_segment_files(const Path& dir, Parse parse) {
  std::vector<SegmentFile<Start>> found;
  // An empty stat result means the folder is absent, which gives an empty list; a stat error
  // propagates instead.
  KV_ASSIGN(const auto dir_stat, stat_path(dir));
  if (!dir_stat) return found;
  KV_ASSIGN(const std::vector<std::string> names, list_dir(dir));
  std::vector<std::pair<std::string, SegmentFile<Start>>> named;
  for (const std::string& name : names) {
    // The extension is ignored, so "00000000000000000042.idx" and "00000000000000000042" both give
    // 42.
    const std::optional<Start> start = parse(Path(name).stem().string());
    if (!start) continue;
    Path path = dir / name;
    // A stat failure on any candidate fails the whole scan instead of skipping it.
    KV_ASSIGN(const auto st, stat_path(path));
    if (!st || !st->is_file) continue;  // vanished since the listing, or not a plain file
    named.push_back({name, SegmentFile<Start>{*start, std::move(path), st->size}});
  }
  // Sorting by name within a start makes the choice among duplicate starts deterministic.
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.start, a.first) < std::tie(b.second.start, b.first);
  });
  for (auto& [name, file] : named) {
    // Among duplicates the first by name stays. For example, "0042" sorts before "42", so the file
    // "0042" is kept.
    if (!found.empty() && found.back().start == file.start) continue;
    found.push_back(std::move(file));
  }
  return found;
}

// Whether `file` leaves the scan because its header was never written; with
// `remove` it is deleted too, and a file that cannot be removed stays.
template <class Start>
bool drop_if_unwritten(const SegmentFile<Start>& file, std::string_view kind, bool remove) {
  const Path& path = file.path;
  const Result<FilePrefix> prefix = read_file_prefix(path, kNeverWrittenProbeLen);
  // A file whose probe cannot be read is kept, as is one with any set byte.
  if (!prefix || !header_never_written(prefix->bytes)) return false;
  // Without removal the file is only skipped, because a writer may be creating it at this moment.
  if (!remove) {
    log::warn(kLogTarget, "[open] ignoring {} segment {}: its header was never written", kind,
              path.string());
    return true;
  }
  // A failed removal keeps the file in the scan, so a removing owner never drops a file that is
  // still on disk.
  if (Status removed = remove_file(path); !removed) {
    log::warn(kLogTarget,
              "[open] failed to remove {} segment {} whose header was never written: {} (keeping)",
              kind, path.string(), removed.error().to_string());
    return false;
  }
  log::warn(kLogTarget, "[open] removed {} segment {}: its header was never written", kind,
            path.string());
  return true;
}

template <class Start>
void drop_unwritten_last(std::vector<SegmentFile<Start>>& files, std::string_view kind,
                         bool remove) {
  // Only the greatest start is probed; headerless files earlier in the list are left alone.
  if (!files.empty() && drop_if_unwritten(files.back(), kind, remove)) files.pop_back();
}

}  // namespace

void drop_unwritten_last_segment(std::vector<SegmentFile<std::uint64_t>>& files,
                                 std::string_view kind, bool remove) {
  drop_unwritten_last(files, kind, remove);
}

void drop_unwritten_last_segment(std::vector<SegmentFile<std::int64_t>>& files,
                                 std::string_view kind, bool remove) {
  drop_unwritten_last(files, kind, remove);
}

void drop_unwritten_segments(std::vector<SegmentFile<std::int64_t>>& files, std::string_view kind,
                             bool remove) {
  // Every file is probed with a read of up to 4096 bytes, and each one that is dropped leaves the
  // list in place.
  std::erase_if(files, [&](const SegmentFile<std::int64_t>& f) {
    return drop_if_unwritten(f, kind, remove);
  });
}

Result<std::vector<SegmentFile<std::uint64_t>>> list_segment_files_unsigned(const Path& dir) {
  // The unsigned parser rejects '-', so data scans ignore negative-looking names.
  return list_segment_files<std::uint64_t>(dir, parse_segment_name_unsigned);
}

Result<std::vector<SegmentFile<std::int64_t>>> list_segment_files_signed(const Path& dir) {
  // The signed parser accepts both signs for index and journal starts.
  return list_segment_files<std::int64_t>(dir, parse_segment_name_signed);
}

}  // namespace kelvaran
