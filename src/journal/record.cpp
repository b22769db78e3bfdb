#include "journal/record.h"

#include <utility>

#include "header.h"
#include "util/byte_reader.h"

namespace kelvaran {

namespace {

constexpr std::uint8_t kWidthCode8 = 1;
constexpr std::uint8_t kWidthCode16 = 2;
constexpr std::uint8_t kWidthCode32 = 3;
constexpr std::uint8_t kWidthCode64 = 4;

std::uint8_t width_code(std::uint64_t identifier) {
  if (identifier < (std::uint64_t{1} << 8)) return kWidthCode8;
  if (identifier < (std::uint64_t{1} << 16)) return kWidthCode16;
  if (identifier < (std::uint64_t{1} << 32)) return kWidthCode32;
  return kWidthCode64;
}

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

bool has_index_body(JournalRecordKind kind) {
  return kind == JournalRecordKind::Write || kind == JournalRecordKind::Delete ||
         kind == JournalRecordKind::Append;
}

bool is_dataset_kind(JournalRecordKind kind) {
  return kind == JournalRecordKind::CreateDataset || kind == JournalRecordKind::DropDataset;
}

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

ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads consecutive fields of one record; every read is bounds-checked.
class FieldReader {
 public:
  explicit FieldReader(ByteSpan bytes) : reader_(bytes, "journal record") {}

  template <class T>
  Result<T> take() {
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
    KV_ASSIGN(const std::uint16_t len, take<std::uint16_t>());
    return take_span(len);
  }
  Status expect_end() const {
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

bool is_known_kind(JournalRecordKind kind) { return has_index_body(kind) || is_dataset_kind(kind); }

void encode_index_info(Bytes& out, const IndexInfo& info) {
  append_le<std::int64_t>(out, info.timestamp);
  append_le<std::uint64_t>(out, info.block_offset);
  append_le<std::uint16_t>(out, info.in_block);
}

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
  if (value.size() > kJournalMaxFieldBytes) {
    return too_long("journal field value", kJournalMaxFieldBytes);
  }
  append_tlv(out, tag, value);
  return {};
}

Result<Bytes> JournalRecord::encode(const JournalRecord& record) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(record.kind));
  if (record.identifier == 0) return fail_invalid("journal dataset identifier must be > 0");
  const std::uint8_t width = width_code(record.identifier);
  out.push_back(width);
  switch (width) {
    case kWidthCode8: out.push_back(static_cast<std::uint8_t>(record.identifier)); break;
    case kWidthCode16: append_le(out, static_cast<std::uint16_t>(record.identifier)); break;
    case kWidthCode32: append_le(out, static_cast<std::uint32_t>(record.identifier)); break;
    default: append_le(out, record.identifier); break;
  }

  if (has_index_body(record.kind)) {
    if (!record.index_info) return fail_invalid("journal index_info is missing");
    out.push_back(kJournalIndexInfoTag);
    encode_index_info(out, *record.index_info);
    if (record.kind == JournalRecordKind::Append) {
      if (!record.append_info) return fail_invalid("journal append_info is missing");
      out.push_back(kJournalAppendInfoTag);
      append_le(out, record.append_info->previous_len);
      append_le(out, record.append_info->appended_len);
    }
    return out;
  }
  if (!is_dataset_kind(record.kind)) {
    return fail_invalid("unknown journal log type cannot be encoded");
  }
  if (!record.name) return fail_invalid("journal name is missing");
  if (!record.dataset_type) return fail_invalid("journal dataset type is missing");
  if (record.name->size() > kJournalMaxNameBytes) {
    return too_long("journal name", kJournalMaxNameBytes);
  }
  if (record.dataset_type->size() > kJournalMaxNameBytes) {
    return too_long("journal dataset type", kJournalMaxNameBytes);
  }
  if (!record.metadata) return fail_invalid("journal metadata is missing");
  KV_TRY(put_field(out, kJournalNameTag, as_bytes(*record.name)));
  KV_TRY(put_field(out, kJournalDatasetTypeTag, as_bytes(*record.dataset_type)));
  KV_TRY(put_field(out, kJournalMetadataTag, *record.metadata));
  return out;
}

Result<JournalRecord> JournalRecord::decode(ByteSpan bytes) {
  FieldReader in(bytes);
  JournalRecord r;
  KV_ASSIGN(const std::uint8_t code, in.take<std::uint8_t>());
  r.kind = static_cast<JournalRecordKind>(code);
  if (!is_known_kind(r.kind)) return fail_invalid("unknown journal log type {}", code);

  KV_ASSIGN(const std::uint8_t width, in.take<std::uint8_t>());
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
  if (r.identifier == 0) return fail_invalid("journal dataset identifier must be > 0");
  // The encoder always picks the smallest width, so any other is damage.
  if (width_code(r.identifier) != width) {
    return fail_invalid("journal identifier {} stored with width code {}", r.identifier, width);
  }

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
  KV_TRY(in.expect_end());
  return r;
}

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
