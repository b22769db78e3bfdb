#include "journal/segment_blocks.h"

#include <algorithm>

#include "codec.h"
#include "journal/segment.h"
#include "util/byte_reader.h"

namespace kelvaran::journal_blocks {

namespace {

struct RecordHead {
  std::uint32_t length = 0;
  std::uint64_t sequence = 0;
};

std::optional<RecordHead> record_head(const ByteReader& r, std::uint64_t at) {
  auto length = r.u32(at);
  auto sequence = r.u64(at + 4);
  if (!length || !sequence) return std::nullopt;
  return RecordHead{*length, *sequence};
}

bool all_zero(ByteSpan bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Whether the stored header's size and count agree with a chain of record
// lengths walked from the payload start, whatever the sequences say: then
// the lengths are intact and only a sequence was damaged.
bool lengths_match_header(const ByteReader& r, const BlockHeader& header) {
  if (header.record_count == 0 || !r.fits(0, header.payload_size)) return false;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < header.record_count; ++i) {
    auto length = r.u32(at);
    if (!length) return false;
    const std::uint64_t end = at + kJournalRecordHeaderLen + *length;
    if (end > header.payload_size) return false;
    at = end;
  }
  return at == header.payload_size;
}

}  // namespace

bool known_flags(std::uint16_t flags) {
  return flags == BlockHeader::kFlagsOpen || flags == BlockHeader::kFlagsSealedCompressed ||
         flags == BlockHeader::kFlagsSingleRecord;
}

bool plausible_sealed_header(const BlockHeader& header) {
  if (header.record_count == 0 || header.payload_size == 0) return false;
  if (header.flags == BlockHeader::kFlagsSingleRecord) {
    return header.record_count == 1 && header.uncompressed_size > kJournalPendingCapacity &&
           header.uncompressed_size <= kJournalRecordHeaderLen + kJournalMaxRecordData;
  }
  return header.flags == BlockHeader::kFlagsSealedCompressed &&
         header.uncompressed_size <= kJournalPendingCapacity;
}

Result<Bytes> decode_sealed(ByteSpan stored, const BlockHeader& header, std::uint8_t type) {
  KV_ASSIGN(Bytes raw, decompress_block(stored, type, header.uncompressed_size));
  if (raw.size() != header.uncompressed_size) {
    return fail(ErrorKind::Decompression, "journal block decoded to {} bytes, header says {}",
                raw.size(), header.uncompressed_size);
  }
  return raw;
}

std::optional<std::vector<std::uint32_t>> parse_records(ByteSpan payload, std::uint64_t count,
                                                        std::uint64_t first_sequence) {
  const ByteReader r(payload);
  std::vector<std::uint32_t> starts;
  starts.reserve(count);
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::optional<RecordHead> head = record_head(r, at);
    if (!head || head->sequence != first_sequence + i) return std::nullopt;
    const std::uint64_t data_at = at + kJournalRecordHeaderLen;
    if (!r.fits(data_at, head->length)) return std::nullopt;
    starts.push_back(static_cast<std::uint32_t>(at));
    at = data_at + head->length;
  }
  if (at != payload.size()) return std::nullopt;
  return starts;
}

Salvage salvage_raw_block(ByteSpan area, const BlockHeader& header, std::uint64_t first_sequence) {
  const ByteReader r(area);
  Salvage out;
  // Whether the walk ended on bytes it could read (a wrong sequence, or
  // space never written) rather than at the end of the file.
  bool stopped_inside = false;
  while (out.starts.size() < kJournalMaxBlockRecords) {
    const std::uint64_t at = out.bytes;
    if (!r.fits(at, kJournalRecordHeaderLen)) break;
    const RecordHead head = *record_head(r, at);
    if (all_zero(area.subspan(at, kJournalRecordHeaderLen)) ||
        head.sequence != first_sequence + out.starts.size()) {
      stopped_inside = true;
      break;
    }
    const std::uint64_t data_at = at + kJournalRecordHeaderLen;
    if (!r.fits(data_at, head.length)) break;
    out.starts.push_back(static_cast<std::uint32_t>(at));
    out.bytes = data_at + head.length;
  }
  // A walk cut off by the end of the file is a torn tail: every record it
  // found is whole. One that stopped inside the file may have been led
  // astray by a damaged length in its last record, whose data would then be
  // wrong. That record stays only when the walk ends where the stored header
  // (its payload size or its uncompressed size, which a raw block keeps
  // equal) says the records end, or when the header's own lengths prove that
  // a sequence was the damage.
  if (stopped_inside && !out.starts.empty() && out.bytes != header.payload_size &&
      out.bytes != header.uncompressed_size && !lengths_match_header(r, header)) {
    out.bytes = out.starts.back();
    out.starts.pop_back();
  }
  return out;
}

}  // namespace kelvaran::journal_blocks
