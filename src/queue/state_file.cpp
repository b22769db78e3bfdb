/*
 * Converts a consumer group's state between QueueStateValues and the fixed 4096-byte image. encode
 * writes the header and entries at fixed offsets over a zeroed array. decode runs decode_header's
 * structural checks, reads each entry, rejects unknown statuses and drops entries whose timestamps
 * do not rise strictly. is_unwritten tells a never-written file apart from one that may hold real
 * state.
 */
#include "queue/state_file.h"

#include <algorithm>

#include "util/byte_reader.h"
#include "util/fault.h"

namespace kelvaran::queue_state_file {

namespace {

constexpr std::string_view kWhat = "queue state file";

}  // namespace

Image encode(const QueueStateValues& values) {
  if (values.entries.size() > kCapacity) internal_fault("queue state holds more than 226 entries");
  // Value-initialised to zero, so the bytes after the last entry stay zero as the layout requires.
  Image img{};
  std::uint8_t* p = img.data();
  std::copy(kMagic.begin(), kMagic.end(), p + kMagicOffset);
  store_le<std::uint32_t>(p + kVersionOffset, kVersion);
  store_le<std::uint16_t>(p + kStateLengthOffset, kStateLength);
  store_le<std::int64_t>(p + kProcessedTsOffset, values.processed_ts);
  // The cast cannot truncate: the check above keeps the size at most 226.
  store_le<std::uint16_t>(p + kCountOffset, static_cast<std::uint16_t>(values.entries.size()));
  p[kEntrySizeOffset] = kEntrySize;
  std::uint8_t* e = p + kEntriesOffset;
  for (const PendingEntry& entry : values.entries) {
    store_le<std::int64_t>(e + kEntryTimestampOffset, entry.timestamp);
    store_le<std::int64_t>(e + kEntryStartTimeOffset, entry.start_time);
    e[kEntryStatusOffset] = entry.status;
    e[kEntryRetryCountOffset] = entry.retry_count;
    e += kEntrySize;
  }
  return img;
}

Result<std::uint16_t> decode_header(ByteSpan bytes) {
  // Checked first, so every later fixed-offset read falls inside the span.
  if (bytes.size() != kFileSize) {
    return fail_invalid("invalid queue state file length: {}", bytes.size());
  }
  const ByteReader r(bytes, kWhat);
  KV_ASSIGN(ByteSpan magic, r.span(kMagicOffset, kMagic.size()));
  if (!std::equal(kMagic.begin(), kMagic.end(), magic.begin())) {
    return fail(Error::invalid_magic());
  }
  KV_ASSIGN(std::uint32_t version, r.u32(kVersionOffset));
  if (version != kVersion) {
    return fail(Error::unsupported_version(static_cast<std::uint16_t>(version)));
  }
  KV_ASSIGN(std::uint16_t state_length, r.u16(kStateLengthOffset));
  if (state_length != kStateLength) {
    return fail_invalid("invalid queue state length: {}", state_length);
  }
  KV_ASSIGN(std::uint8_t entry_size, r.u8(kEntrySizeOffset));
  if (entry_size != kEntrySize) {
    return fail_invalid("invalid queue pending entry size: {}", entry_size);
  }
  KV_ASSIGN(std::uint16_t count, r.u16(kCountOffset));
  if (count > kCapacity) return fail_invalid("queue pending length exceeds capacity: {}", count);
  return count;
}

Result<Decoded> decode(ByteSpan bytes) {
  KV_ASSIGN(const std::uint16_t count, decode_header(bytes));
  const ByteReader r(bytes, kWhat);
  Decoded out;
  QueueStateValues& values = out.values;
  KV_ASSIGN(values.processed_ts, r.i64(kProcessedTsOffset));
  values.entries.reserve(count);
  // The watermark is the first lower bound; after that, each entry must rise above the last entry
  // kept, not the last one read.
  std::int64_t previous = values.processed_ts;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t at = kEntriesOffset + i * kEntrySize;
    PendingEntry e;
    KV_ASSIGN(e.timestamp, r.i64(at + kEntryTimestampOffset));
    KV_ASSIGN(e.start_time, r.i64(at + kEntryStartTimeOffset));
    KV_ASSIGN(e.status, r.u8(at + kEntryStatusOffset));
    KV_ASSIGN(e.retry_count, r.u8(at + kEntryRetryCountOffset));
    // An unknown status fails the whole decode rather than dropping the entry, and it is checked
    // before the order test.
    if (e.status != PendingEntry::kPending && e.status != PendingEntry::kAcked) {
      return fail_invalid("invalid queue pending status at entry {}: {}", i, e.status);
    }
    // Example: processed_ts 10 with entries 12, 11, 15 keeps 12 and 15 and sets dropped to 1.
    if (e.timestamp <= previous) {
      ++out.dropped;
      continue;
    }
    previous = e.timestamp;
    values.entries.push_back(e);
  }
  return out;
}

bool is_unwritten(ByteSpan bytes) {
  if (bytes.empty()) return true;
  // A non-empty file of any other length is not unwritten; a full-size file counts only if every
  // byte is zero.
  if (bytes.size() != kFileSize) return false;
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace kelvaran::queue_state_file
