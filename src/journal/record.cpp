/*
 * Encodes and decodes journal records as compact byte strings. Every record starts with its kind
 * code, a width code and the identifier in its smallest width. Write, Delete and Append records
 * then carry a tagged IndexInfo block, and an Append also carries a tagged pair of lengths. Create
 * and drop records instead carry three tag-length-value fields: name, dataset type and metadata.
 * IndexRecordBytes::encode builds the index form in a fixed buffer, and JournalRecord::encode uses
 * it for index kinds or builds a dataset record in one sized allocation; decode reads the same
 * layout back through a bounds-checked FieldReader and accepts only exact, minimal encodings.
 */
#include "journal/record.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "header.h"
#include "util/byte_reader.h"

namespace kelvaran {

namespace {

// Width codes written after the kind code; width_bytes maps each to the identifier's byte count,
// and decode rejects any other code.
constexpr std::uint8_t kWidthCode8 = 1;
constexpr std::uint8_t kWidthCode16 = 2;
constexpr std::uint8_t kWidthCode32 = 3;
constexpr std::uint8_t kWidthCode64 = 4;

// Picks the smallest code that holds the identifier: 255 gives code 1 (one byte), 256 gives code
// 2, 70000 gives code 3 (four bytes), and 2^32 gives code 4.
std::uint8_t width_code(std::uint64_t identifier) {
  if (identifier < (std::uint64_t{1} << 8)) return kWidthCode8;
  if (identifier < (std::uint64_t{1} << 16)) return kWidthCode16;
  if (identifier < (std::uint64_t{1} << 32)) return kWidthCode32;
  return kWidthCode64;
}

// Returns 0 for an unknown code, which sends decode's switch to its error branch.
std::size_t width_bytes(std::uint8_t code) {
  switch (code) {
    case kWidthCode8: return 1;
    case kWidthCode16: return 2;
    case kWidthCode32: return 4;
    case kWidthCode64: return 8;
    default: return 0;
  }
}

std::unexpected<Error> too_long(std::string_view what, std::size_t limit) {
  return fail_invalid("{} must be at most {} bytes", what, limit);
}

// Write, Delete and Append are the kinds whose body is an IndexInfo block; create and drop are the
// only other known kinds.
bool has_index_body(JournalRecordKind kind) {
  return kind == JournalRecordKind::Write || kind == JournalRecordKind::Delete ||
         kind == JournalRecordKind::Append;
}

bool is_dataset_kind(JournalRecordKind kind) {
  return kind == JournalRecordKind::CreateDataset || kind == JournalRecordKind::DropDataset;
}

// Shared builder for create and drop records; index_info and append_info stay empty, which encode
// relies on to choose the TLV form.
JournalRecord dataset_record(JournalRecordKind kind, std::uint64_t identifier, std::string name,
                             std::string dataset_type, Bytes metadata) {
  JournalRecord r;
  r.kind = kind;
  r.identifier = identifier;
  r.name = std::move(name);
  r.dataset_type = std::move(dataset_type);
  r.metadata = std::move(metadata);
  return r;
}

// Wire code, width code and an identifier of up to 8 bytes.
constexpr std::size_t kRecordHeadMaxLen = 2 + 8;
// Tag u8 and length u16 before each dataset field's value.
constexpr std::size_t kTlvHeaderLen = 3;

// The wire code is the enum's underlying value, so decode's cast back needs the is_known_kind
// check.
std::uint8_t code_of(JournalRecordKind kind) { return static_cast<std::uint8_t>(kind); }

// Writes the wire code, the width code and the identifier in its smallest
// width at `out` (room for kRecordHeadMaxLen bytes); the bytes written.
std::size_t store_record_head(std::uint8_t* out, JournalRecordKind kind, std::uint64_t identifier) {
  // Example: identifier 300 gets width code 2, so the head is the kind code, 2 and two
  // little-endian bytes, and 4 is returned.
  const std::uint8_t width = width_code(identifier);
  out[0] = code_of(kind);
  out[1] = width;
  switch (width) {
    case kWidthCode8: out[2] = static_cast<std::uint8_t>(identifier); return 3;
    case kWidthCode16:
      store_le<std::uint16_t>(out + 2, static_cast<std::uint16_t>(identifier));
      return 4;
    case kWidthCode32:
      store_le<std::uint32_t>(out + 2, static_cast<std::uint32_t>(identifier));
      return 6;
    // Reached only for code 4, since width_code returns nothing else.
    default: store_le<std::uint64_t>(out + 2, identifier); return 10;
  }
}

// Reinterprets the characters as bytes without copying; the span is valid only while `s`'s storage
// lives.
ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads consecutive fields of one record; every read is bounds-checked.
class FieldReader {
 public:
  // pos_ starts at 0 and each take advances it by what it read, so fields must be read in their
  // wire order.
  explicit FieldReader(ByteSpan bytes) : reader_(bytes, "journal record") {}

  template <class T>
  Result<T> take() {
    // A failed load returns its error before pos_ moves.
    KV_ASSIGN(T v, reader_.load<T>(pos_));
    pos_ += sizeof(T);
    return v;
  }
  Result<ByteSpan> take_span(std::uint64_t len) {
    KV_ASSIGN(ByteSpan s, reader_.span(pos_, len));
    pos_ += len;
    return s;
  }
  Status expect_tag(std::uint8_t tag) {
    KV_ASSIGN(const std::uint8_t found, take<std::uint8_t>());
    if (found != tag) return fail_invalid("journal record has tag {} where {} belongs", found, tag);
    return {};
  }
  // The value of a TLV entry with the given tag.
  Result<ByteSpan> take_field(std::uint8_t tag) {
    KV_TRY(expect_tag(tag));
    // The length is 16 bits, so a TLV value can be at most 65535 bytes on the wire.
    KV_ASSIGN(const std::uint16_t len, take<std::uint16_t>());
    return take_span(len);
  }
  Status expect_end() const {
    // Bytes left after the last field fail the decode, so a record must end exactly where its
    // layout does.
    if (pos_ != reader_.size()) {
      return fail_invalid("journal record has {} trailing bytes", reader_.size() - pos_);
    }
    return {};
  }

 private:
  ByteReader reader_;
  std::uint64_t pos_ = 0;
};

}  // namespace

// Accepts exactly the five kinds that encode and decode handle.
bool is_known_kind(JournalRecordKind kind) { return has_index_body(kind) || is_dataset_kind(kind); }

// Writes timestamp at bytes 0-7, block_offset at 8-15 and in_block at 16-17, all little-endian;
// `out` needs room for 18 bytes.
void store_index_info(std::uint8_t* out, const IndexInfo& info) {
  store_le<std::int64_t>(out, info.timestamp);
  store_le<std::uint64_t>(out + 8, info.block_offset);
  store_le<std::uint16_t>(out + 16, info.in_block);
}

void encode_index_info(Bytes& out, const IndexInfo& info) {
  std::uint8_t buf[kIndexInfoEncodedLen];
  store_index_info(buf, info);
  out.insert(out.end(), std::begin(buf), std::end(buf));
}

// Reads the same offsets back; a span shorter than 18 bytes fails in ByteReader.
Result<IndexInfo> decode_index_info(ByteSpan bytes) {
  const ByteReader r(bytes, "index info");
  IndexInfo info;
  KV_ASSIGN(info.timestamp, r.i64(0));
  KV_ASSIGN(info.block_offset, r.u64(8));
  KV_ASSIGN(info.in_block, r.u16(16));
  return info;
}

JournalRecord JournalRecord::new_create_dataset(std::uint64_t identifier, std::string name,
                                                std::string dataset_type, Bytes metadata) {
  return dataset_record(JournalRecordKind::CreateDataset, identifier, std::move(name),
                        std::move(dataset_type), std::move(metadata));
}

JournalRecord JournalRecord::new_drop_dataset(std::uint64_t identifier, std::string name,
                                              std::string dataset_type, Bytes metadata) {
  return dataset_record(JournalRecordKind::DropDataset, identifier, std::move(name),
                        std::move(dataset_type), std::move(metadata));
}

JournalRecord JournalRecord::new_write(std::uint64_t identifier, const IndexInfo& info) {
  return JournalRecord{
      .kind = JournalRecordKind::Write, .identifier = identifier, .index_info = info};
}

JournalRecord JournalRecord::new_delete(std::uint64_t identifier, const IndexInfo& info) {
  return JournalRecord{
      .kind = JournalRecordKind::Delete, .identifier = identifier, .index_info = info};
}

JournalRecord JournalRecord::new_append(std::uint64_t identifier, const IndexInfo& info,
                                        std::uint32_t previous_len, std::uint32_t appended_len) {
  return JournalRecord{.kind = JournalRecordKind::Append,
                       .identifier = identifier,
                       .index_info = info,
                       .append_info = AppendInfo{previous_len, appended_len}};
}

Status JournalRecord::put_field(Bytes& out, std::uint8_t tag, ByteSpan value) {
  // The limit is checked before anything is appended, so a rejected value leaves `out` unchanged.
  if (value.size() > kJournalMaxFieldBytes) {
    return too_long("journal field value", kJournalMaxFieldBytes);
  }
  append_tlv(out, tag, value);
  return {};
}

Result<IndexRecordBytes> IndexRecordBytes::encode(JournalRecordKind kind, std::uint64_t identifier,
                                                  const IndexInfo& info, const AppendInfo* append) {
  // Rejects identifier 0, which decode would also refuse, and any kind without an index body;
  // `append` is only read for Append.
  if (identifier == 0) return fail_invalid("journal dataset identifier must be > 0");
  if (!has_index_body(kind))
    return fail_invalid("journal record kind {} has no index body", code_of(kind));
  if (kind == JournalRecordKind::Append && append == nullptr) {
    return fail_invalid("journal append_info is missing");
  }
  IndexRecordBytes out;
  // Layout: head (3 to 10 bytes), index tag, IndexInfo block, then for Append a tag and two u32
  // lengths (9 more bytes). For identifier 5, a Write is 3 + 1 + kIndexInfoEncodedLen bytes.
  std::uint8_t* p = out.buf_.data();
  std::size_t at = store_record_head(p, kind, identifier);
  p[at++] = kJournalIndexInfoTag;
  store_index_info(p + at, info);
  at += kIndexInfoEncodedLen;
  if (kind == JournalRecordKind::Append) {
    p[at++] = kJournalAppendInfoTag;
    store_le<std::uint32_t>(p + at, append->previous_len);
    store_le<std::uint32_t>(p + at + 4, append->appended_len);
    at += 8;
  }
  // len_ bounds what bytes() exposes of the fixed buffer.
  out.len_ = at;
  return out;
}

Result<Bytes> JournalRecord::encode(const JournalRecord& record) {
  if (record.identifier == 0) return fail_invalid("journal dataset identifier must be > 0");
  // Index kinds go through IndexRecordBytes and are copied out; a missing append_info becomes a
  // null pointer, which that encoder refuses for Append.
  if (has_index_body(record.kind)) {
    if (!record.index_info) return fail_invalid("journal index_info is missing");
    const AppendInfo* append = record.append_info ? &*record.append_info : nullptr;
    KV_ASSIGN(const IndexRecordBytes encoded,
              IndexRecordBytes::encode(record.kind, record.identifier, *record.index_info, append));
    const ByteSpan bytes = encoded.bytes();
    return Bytes(bytes.begin(), bytes.end());
  }
  if (!is_dataset_kind(record.kind)) {
    return fail_invalid("unknown journal log type cannot be encoded");
  }
  if (!record.name) return fail_invalid("journal name is missing");
  if (!record.dataset_type) return fail_invalid("journal dataset type is missing");
  // Every check runs before anything is written, so a failing record produces no bytes.
  if (record.name->size() > kJournalMaxNameBytes) {
    return too_long("journal name", kJournalMaxNameBytes);
  }
  if (record.dataset_type->size() > kJournalMaxNameBytes) {
    return too_long("journal dataset type", kJournalMaxNameBytes);
  }
  if (!record.metadata) return fail_invalid("journal metadata is missing");
  if (record.metadata->size() > kJournalMaxFieldBytes) {
    return too_long("journal field value", kJournalMaxFieldBytes);
  }
  // Sized once and written in place: the three fields' lengths are known.
  const ByteSpan fields[] = {as_bytes(*record.name), as_bytes(*record.dataset_type),
                             *record.metadata};
  std::uint8_t head[kRecordHeadMaxLen];
  const std::size_t head_len = store_record_head(head, record.kind, record.identifier);
  std::size_t total = head_len;
  // Example: identifier 7, name "ab", type "t" and empty metadata give 3 + (3+2) + (3+1) + (3+0) =
  // 15 bytes.
  for (const ByteSpan f : fields) total += kTlvHeaderLen + f.size();
  Bytes out(total);
  std::uint8_t* p = out.data();
  std::memcpy(p, head, head_len);
  std::size_t at = head_len;
  const std::uint8_t tags[] = {kJournalNameTag, kJournalDatasetTypeTag, kJournalMetadataTag};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    p[at] = tags[i];
    store_le<std::uint16_t>(p + at + 1, static_cast<std::uint16_t>(fields[i].size()));
    at += kTlvHeaderLen;
    // The copy is skipped for an empty field, whose data pointer need not be valid.
    if (!fields[i].empty()) std::memcpy(p + at, fields[i].data(), fields[i].size());
    at += fields[i].size();
  }
  return out;
}

Result<JournalRecord> JournalRecord::decode(ByteSpan bytes) {
  FieldReader in(bytes);
  JournalRecord r;
  KV_ASSIGN(const std::uint8_t code, in.take<std::uint8_t>());
  // The cast comes before the check, and an unknown code fails before any further byte is read.
  r.kind = static_cast<JournalRecordKind>(code);
  if (!is_known_kind(r.kind)) return fail_invalid("unknown journal log type {}", code);

  KV_ASSIGN(const std::uint8_t width, in.take<std::uint8_t>());
  // Dispatches on the byte count, so an unknown width code falls to the default error.
  switch (width_bytes(width)) {
    case 1: {
      KV_ASSIGN(r.identifier, in.take<std::uint8_t>());
      break;
    }
    case 2: {
      KV_ASSIGN(r.identifier, in.take<std::uint16_t>());
      break;
    }
    case 4: {
      KV_ASSIGN(r.identifier, in.take<std::uint32_t>());
      break;
    }
    case 8: {
      KV_ASSIGN(r.identifier, in.take<std::uint64_t>());
      break;
    }
    default: return fail_invalid("unknown journal identifier width code {}", width);
  }
  // Identifier 0 is never written by encode, so finding it means damage.
  if (r.identifier == 0) return fail_invalid("journal dataset identifier must be > 0");
  // The encoder always picks the smallest width, so any other is damage.
  if (width_code(r.identifier) != width) {
    return fail_invalid("journal identifier {} stored with width code {}", r.identifier, width);
  }

  // After the identifier, an Append needs both the index tag and the append tag in that order;
  // other index kinds end after the IndexInfo block.
  if (has_index_body(r.kind)) {
    KV_TRY(in.expect_tag(kJournalIndexInfoTag));
    KV_ASSIGN(const ByteSpan info, in.take_span(kIndexInfoEncodedLen));
    KV_ASSIGN(r.index_info, decode_index_info(info));
    if (r.kind == JournalRecordKind::Append) {
      KV_TRY(in.expect_tag(kJournalAppendInfoTag));
      AppendInfo a;
      KV_ASSIGN(a.previous_len, in.take<std::uint32_t>());
      KV_ASSIGN(a.appended_len, in.take<std::uint32_t>());
      r.append_info = a;
    }
  } else {
    // Fields must come as name, type, metadata; any other order fails at the first expect_tag.
    KV_ASSIGN(const ByteSpan name, in.take_field(kJournalNameTag));
    KV_ASSIGN(const ByteSpan type, in.take_field(kJournalDatasetTypeTag));
    KV_ASSIGN(const ByteSpan meta, in.take_field(kJournalMetadataTag));
    if (name.size() > kJournalMaxNameBytes) return too_long("journal name", kJournalMaxNameBytes);
    if (type.size() > kJournalMaxNameBytes) {
      return too_long("journal dataset type", kJournalMaxNameBytes);
    }
    r.name.emplace(name.begin(), name.end());
    r.dataset_type.emplace(type.begin(), type.end());
    r.metadata.emplace(meta.begin(), meta.end());
  }
  // Checked last, so a record with valid fields but extra bytes is still rejected.
  KV_TRY(in.expect_end());
  return r;
}

// Applies encode's dataset limits to the parts of a record before one is built; identifier 0 and
// oversized values fail the same way.
Status JournalRecord::validate(std::uint64_t identifier, std::string_view name,
                               std::string_view dataset_type, std::size_t metadata_len) {
  if (identifier == 0) return fail_invalid("journal dataset identifier must be > 0");
  if (name.size() > kJournalMaxNameBytes) return too_long("journal name", kJournalMaxNameBytes);
  if (dataset_type.size() > kJournalMaxNameBytes) {
    return too_long("journal dataset type", kJournalMaxNameBytes);
  }
  if (metadata_len > kJournalMaxFieldBytes) {
    return too_long("journal metadata", kJournalMaxFieldBytes);
  }
  return {};
}

}  // namespace kelvaran
