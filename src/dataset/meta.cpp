#include "dataset/meta.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "codec.h"
#include "util/atomic_file.h"
#include "util/byte_reader.h"
#include "util/log.h"

namespace kelvaran {

namespace {

// The payload its length field announces, of a file at least as long as the
// fixed prefix.
Result<ByteSpan> payload_span(const ByteReader& r) {
  KV_ASSIGN(const std::uint16_t payload_len, r.u16(kMetaPayloadLenOffset));
  Result<ByteSpan> payload = r.span(kMetaPayloadOffset, payload_len);
  if (!payload) return fail_invalid("meta file truncated");
  return payload;
}

constexpr std::string_view kLogTarget = "kelvaran::meta";

// The prefix plus the largest payload its u16 length field can announce.
constexpr std::uint64_t kMetaMaxReadLen =
    kMetaPayloadOffset + std::numeric_limits<std::uint16_t>::max();
static_assert(kMetaMaxReadLen == 65543);

// The entries as they come out of the file, before defaults are applied.
struct MetaEntries {
  std::optional<std::uint64_t> data_segment_size;
  std::optional<std::uint64_t> index_segment_size;
  std::optional<std::uint64_t> create_time;
  std::optional<std::uint64_t> initial_data_segment_size;
  std::optional<std::uint64_t> initial_index_segment_size;
  std::optional<std::uint64_t> retention_window;
  std::optional<std::uint64_t> timestamp_units_per_second;
  std::optional<std::uint8_t> compress_level;
  std::optional<std::uint8_t> compress_type;
  std::optional<std::uint8_t> index_continuous;
  std::optional<std::uint8_t> enable_journal;
};

// A known tag with an unexpected width is skipped, so the slot keeps what it
// had; a repeated tag overwrites.
template <class T>
void take(std::optional<T>& slot, std::optional<T> value) {
  if (value) slot = value;
}

Result<MetaEntries> parse_entries(ByteSpan payload) {
  MetaEntries m;
  TlvCursor cursor(payload);
  while (!cursor.at_end()) {
    auto e = cursor.next();
    if (!e) return fail_invalid("meta TLV entry truncated");
    switch (e->tag) {
      case kMetaTagDataSegmentSize: take(m.data_segment_size, e->as_u64()); break;
      case kMetaTagIndexSegmentSize: take(m.index_segment_size, e->as_u64()); break;
      case kMetaTagCompressLevel: take(m.compress_level, e->as_u8()); break;
      case kMetaTagCompressType: take(m.compress_type, e->as_u8()); break;
      case kMetaTagCreateTime: take(m.create_time, e->as_u64()); break;
      case kMetaTagIndexContinuous: take(m.index_continuous, e->as_u8()); break;
      case kMetaTagInitialDataSegmentSize: take(m.initial_data_segment_size, e->as_u64()); break;
      case kMetaTagInitialIndexSegmentSize: take(m.initial_index_segment_size, e->as_u64()); break;
      case kMetaTagRetentionWindow: take(m.retention_window, e->as_u64()); break;
      case kMetaTagEnableJournal:
        // Refused as soon as it is seen, before later entries are looked at.
        if (auto v = e->as_u8()) {
          if (*v > 1) return fail_invalid("meta enable_journal must be 0 or 1");
          m.enable_journal = v;
        }
        break;
      case kMetaTagTimestampUnitsPerSecond: take(m.timestamp_units_per_second, e->as_u64()); break;
      default: break;  // entries of later versions
    }
  }
  if (cursor.remaining() > 0) return fail_invalid("meta TLV data has trailing partial entry");
  return m;
}

// Nothing past the longest payload a length field can announce is ever
// looked at, so nothing past it is read: a huge file at the path must not be
// loaded into memory.
Result<Bytes> read_meta_file(const Path& path) {
  KV_ASSIGN(FilePrefix prefix, read_file_prefix(path, kMetaMaxReadLen));
  return std::move(prefix.bytes);
}

// 0 or absent: the segment size itself.
std::uint64_t initial_or(std::optional<std::uint64_t> initial, std::uint64_t segment_size) {
  const std::uint64_t v = initial.value_or(0);
  return v == 0 ? segment_size : v;
}

}  // namespace

DatasetMeta DatasetMeta::from_options(const DatasetOptions& o, std::uint64_t create_time) {
  DatasetMeta m;
  m.data_segment_size = o.data_segment_size;
  m.index_segment_size = o.index_segment_size;
  m.create_time = create_time;
  m.initial_data_segment_size = o.initial_data_segment_size;
  m.initial_index_segment_size = o.initial_index_segment_size;
  m.retention_window = o.retention_window;
  m.timestamp_units_per_second = o.timestamp_units_per_second;
  m.compress_level = o.compress_level;
  m.compress_type = o.compress_type;
  m.index_continuous = o.index_continuous;
  m.enable_journal = o.enable_journal ? 1 : 0;
  return m;
}

Bytes DatasetMeta::encode() const {
  Bytes out;
  out.reserve(kMetaFileLen);
  out.insert(out.end(), kMetaMagic.begin(), kMetaMagic.end());
  append_le<std::uint16_t>(out, kMetaVersion);
  append_le<std::uint16_t>(out, kMetaPayloadLen);
  append_tlv_u64(out, kMetaTagDataSegmentSize, data_segment_size);
  append_tlv_u64(out, kMetaTagIndexSegmentSize, index_segment_size);
  append_tlv_u8(out, kMetaTagCompressLevel, compress_level);
  append_tlv_u8(out, kMetaTagCompressType, compress_type);
  append_tlv_u64(out, kMetaTagCreateTime, create_time);
  append_tlv_u8(out, kMetaTagIndexContinuous, index_continuous);
  append_tlv_u64(out, kMetaTagInitialDataSegmentSize, initial_data_segment_size);
  append_tlv_u64(out, kMetaTagInitialIndexSegmentSize, initial_index_segment_size);
  append_tlv_u64(out, kMetaTagRetentionWindow, retention_window);
  append_tlv_u8(out, kMetaTagEnableJournal, enable_journal);
  append_tlv_u64(out, kMetaTagTimestampUnitsPerSecond, timestamp_units_per_second);
  return out;
}

// Through a temporary file and a rename: a meta cut short by a full disk or a
// crash would leave a dataset that can neither be created again nor opened.
Status DatasetMeta::write(const Path& path) const { return write_file_atomic(path, encode()); }

Result<DatasetMeta> DatasetMeta::parse(ByteSpan file) {
  const ByteReader r(file, "meta file");
  if (!r.fits(0, kMetaPayloadOffset)) return fail_invalid("meta file too short");
  KV_ASSIGN(const ByteSpan magic, r.span(kMetaMagicOffset, kMetaMagic.size()));
  if (!std::equal(kMetaMagic.begin(), kMetaMagic.end(), magic.begin())) {
    return fail_invalid("invalid meta magic");
  }
  KV_ASSIGN(const std::uint16_t version, r.u16(kMetaVersionOffset));
  if (version > kMetaVersion) {
    log::warn(kLogTarget, "Meta file has version {}, expected {}", version, kMetaVersion);
  }
  KV_ASSIGN(const ByteSpan payload, payload_span(r));
  // Bytes after the payload are not ours to judge.
  KV_ASSIGN(MetaEntries e, parse_entries(payload));

  if (e.data_segment_size.value_or(0) == 0) return fail_invalid("meta missing data_segment_size");
  if (e.index_segment_size.value_or(0) == 0) {
    return fail_invalid("meta missing index_segment_size");
  }
  if (e.compress_level.value_or(0) > kMaxCompressLevel) {
    return fail_invalid("meta compress_level must be <= 9");
  }
  if (!e.compress_type) return fail_invalid("meta missing compress_type");
  KV_TRY(validate_compress_type(*e.compress_type));
  if (e.index_continuous.value_or(0) > 1) {
    return fail_invalid("meta index_continuous must be 0 or 1");
  }
  const std::uint64_t data_size = *e.data_segment_size;
  const std::uint64_t index_size = *e.index_segment_size;
  const std::uint64_t initial_data = initial_or(e.initial_data_segment_size, data_size);
  const std::uint64_t initial_index = initial_or(e.initial_index_segment_size, index_size);
  if (initial_data > data_size) {
    return fail_invalid("meta initial_data_segment_size exceeds data_segment_size");
  }
  if (initial_index > index_size) {
    return fail_invalid("meta initial_index_segment_size exceeds index_segment_size");
  }
  KV_TRY(validate_retention_window(e.retention_window.value_or(0)));

  DatasetMeta m;
  m.data_segment_size = data_size;
  m.index_segment_size = index_size;
  m.create_time = e.create_time.value_or(0);
  m.initial_data_segment_size = initial_data;
  m.initial_index_segment_size = initial_index;
  m.retention_window = e.retention_window.value_or(0);
  m.timestamp_units_per_second = e.timestamp_units_per_second.value_or(0);
  m.compress_level = e.compress_level.value_or(0);
  m.compress_type = *e.compress_type;
  m.index_continuous = e.index_continuous.value_or(0);
  // Without the entry the dataset's changes are journaled.
  m.enable_journal = e.enable_journal.value_or(1);
  return m;
}

Result<DatasetMeta> DatasetMeta::read(const Path& path) {
  auto bytes = read_meta_file(path);
  if (!bytes) {
    // Wrapped once more as a general Io error carrying the first error's text.
    const Error& e = bytes.error();
    std::string text = e.kind() != ErrorKind::Io ? e.to_string()
                       : e.os_code() != 0        ? os_error_text(e.os_code())
                                                 : e.message();
    return fail(ErrorKind::Io, "{}", text);
  }
  return parse(*bytes);
}

Result<Bytes> DatasetMeta::payload_of(ByteSpan file) {
  const ByteReader r(file, "meta file");
  if (!r.fits(0, kMetaPayloadOffset)) return fail_invalid("meta file too short");
  KV_ASSIGN(const ByteSpan payload, payload_span(r));
  return Bytes(payload.begin(), payload.end());
}

Result<Bytes> DatasetMeta::read_payload(const Path& path) {
  KV_ASSIGN(Bytes bytes, read_meta_file(path));
  return payload_of(bytes);
}

}  // namespace kelvaran
