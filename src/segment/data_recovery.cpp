// What opening a data segment settles: the states a kill can leave the open
// block and its state words in, numbered D2..D9 as in docs/design.md
// ("Crash safety of a data segment"), one function each. D1, a file whose
// header was never written, is settled before any segment is opened
// (drop_unwritten_last_segment). restore_pending_block tells the cases
// apart and dispatches; anything that fits none of them is damage and
// fails the open.
#include <algorithm>

#include "codec.h"
#include "segment/data.h"
#include "util/byte_reader.h"
#include "util/checked.h"
#include "util/log.h"

namespace kelvaran {

namespace {

constexpr std::string_view kLogTarget = "kelvaran::segment::data";

// The last of `count` records of a raw payload (starting at byte
// `payload_at` of the view), walked by the records' own length words: where
// it begins and where it ends, when every record before it lies back to back
// and each header starts inside the payload's first `end` bytes.
struct LastRecordSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

std::optional<LastRecordSpan> last_record_span(const ByteReader& view, std::uint64_t payload_at,
                                               std::uint64_t count, std::uint64_t end) {
  if (count == 0) return std::nullopt;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0;; ++i) {
    if (at + kRecordHeaderLen > end) return std::nullopt;
    const Result<std::uint32_t> len = view.u32(payload_at + at + kRecordLenOffset);
    if (!len || *len > kMaxRecordDataLen) return std::nullopt;
    const std::uint64_t next = at + record_size_unchecked(*len);
    if (i + 1 == count) return LastRecordSpan{at, next};
    at = next;
  }
}

// Where the last record begins, when it also ends exactly at payload byte
// `end`.
std::optional<std::uint64_t> last_record_start(const ByteReader& view, std::uint64_t payload_at,
                                               std::uint64_t count, std::uint64_t end) {
  const std::optional<LastRecordSpan> last = last_record_span(view, payload_at, count, end);
  if (!last || last->end != end) return std::nullopt;
  return last->start;
}

std::unexpected<Error> not_raw(std::uint16_t flags) {
  return fail_invalid("pending block has non-raw flags: {:#x}", flags);
}

}  // namespace

// The open block as the reopen found it: what the state words say of it
// and the header that lies where they point. The cases below settle the
// header (`header`) and the words against each other.
struct DataSegment::FoundOpenBlock {
  std::uint64_t offset = 0;     // word 5: from the data start
  std::uint64_t payload = 0;    // word 6
  std::uint64_t count = 0;      // word 7
  std::uint64_t write_end = 0;  // word 2, absolute, as stored
  std::uint64_t position = 0;   // absolute offset of the block header
  std::uint64_t payload_at = 0;
  std::uint64_t end = 0;  // where the words say the block ends
  BlockHeader header;

  std::uint64_t header_end() const { return payload_at + header.payload_size; }
};

Status DataSegment::restore_pending_block(std::uint64_t write_end_word) {
  // The words are only believed once the block they name checks out.
  const DataSegmentState stored = state_;
  state_.clear_open_block();
  if (!stored.open_block) return {};
  FoundOpenBlock found{.offset = *stored.open_block,
                       .payload = stored.open_payload,
                       .count = stored.open_count,
                       .write_end = write_end_word};

  const auto position = checked_add(data_start_, found.offset);
  const auto payload_at =
      position ? checked_add<std::uint64_t>(*position, BlockHeader::kSize) : std::nullopt;
  const auto end = payload_at ? checked_add(*payload_at, found.payload) : std::nullopt;
  if (!end) return fail_invalid("pending block position overflow");
  found.position = *position;
  found.payload_at = *payload_at;
  found.end = *end;
  if (!has_view()) {
    return fail(ErrorKind::Mmap, "segment closed during pending restore");
  }
  KV_ASSIGN(found.header, BlockHeader::read(file_.view().bytes(), found.position));
  if (found.header.flags == BlockHeader::kFlagsSealedCompressed) {
    // D7 or D8: finished here, or refused as below.
    Status finished = finish_interrupted_seal(found);
    if (finished) return finished;
    if (finished.error().kind() != ErrorKind::InvalidData) return finished;
  }
  if (found.end > file_size_) {
    return fail_invalid("pending block extends beyond segment file size");
  }
  if (found.header.flags != BlockHeader::kFlagsOpen) return not_raw(found.header.flags);

  if (is_d3_record_add_cut_before_words(found)) {
    KV_TRY(settle_d3_record_add_cut_before_words(found));
  }
  if (is_d5_rewrite_cut_before_block_header(found)) {
    KV_TRY(settle_d5_rewrite_cut_before_block_header(found));  // and on as D6
  }
  const std::optional<std::uint64_t> rewritten_at = d6_rewritten_record(found);
  if (found.payload != found.header.payload_size && !rewritten_at) {
    return fail_invalid("pending block payload_size does not match pending_wrote_position");
  }
  if (found.header.record_count != found.count) {
    return fail_invalid("pending block record_count does not match header state");
  }
  state_.open_block = found.offset;
  state_.open_payload = found.header.payload_size;
  state_.open_count = found.header.record_count;
  KV_TRY(settle_d9_correction_count_left_odd(found.position));
  const std::uint64_t header_end = found.header_end();
  // D2 (nothing cut short, or an add cut before its header), D3 settled.
  if (header_end == found.write_end) return {};
  if (rewritten_at) {
    settle_d6_rewrite_cut_before_words(found, *rewritten_at);
  } else if (header_end < found.write_end) {
    state_.clear_open_block();
    return fail_invalid("pending block end {} does not match write end {}", header_end,
                        found.write_end);
  } else {
    settle_d4_record_add_cut_before_statistics(found);
  }
  return publish_settled_open_block(header_end);
}

// D3: a record added after the words were last written: the block header
// already counts it, the words do not, and exactly one whole record lies
// between the words' end and the header's.
bool DataSegment::is_d3_record_add_cut_before_words(const FoundOpenBlock& found) const {
  const BlockHeader& bh = found.header;
  if (!(bh.payload_size > found.payload && bh.uncompressed_size == bh.payload_size &&
        bh.record_count == found.count + 1 && found.payload % kRecordAlign == 0)) {
    return false;
  }
  const ByteReader view(file_.view().bytes(), "data segment");
  const Result<std::uint32_t> len = view.u32(found.end + kRecordLenOffset);
  return len && *len <= kMaxRecordDataLen &&
         record_size_unchecked(*len) == bh.payload_size - found.payload;
}

// The words stand; the torn record past them is dropped from the header.
// Records are read by their position in the block, and the one the header
// counts past the words lies behind every record the words know of: a
// read-only segment, which must not write, can leave it as is.
Status DataSegment::settle_d3_record_add_cut_before_words(FoundOpenBlock& found) {
  if (!read_only_) {
    KV_TRY(view_range(found.position, BlockHeader::kSize));
    KV_TRY(blocks().store_sizes(found.position, found.payload, found.count, found.payload));
    dirty_.mark_changed();
  }
  log::warn(kLogTarget, "[open] {}: open block header ran ahead of the state words; restored",
            path_.string());
  found.header.payload_size = static_cast<std::uint32_t>(found.payload);
  found.header.record_count = static_cast<std::uint16_t>(found.count);
  return {};
}

// D4: the open-block words are written before the statistics words, the
// write end among them, so a kill between the two leaves the write end
// behind the open block, which is always the last block: it ends where the
// block ends. The record the open-block words took in is counted now, as
// its add would have.
void DataSegment::settle_d4_record_add_cut_before_statistics(const FoundOpenBlock& found) {
  const std::uint64_t header_end = found.header_end();
  log::warn(kLogTarget, "[open] {}: write end {} behind the open block's end {}; moved",
            path_.string(), found.write_end, header_end);
  const std::uint64_t first =
      found.write_end == found.position ? found.payload_at : found.write_end;
  if (first < found.payload_at || !count_records_between(first, header_end)) {
    log::warn(kLogTarget, "[open] {}: records past the write end {} left uncounted", path_.string(),
              found.write_end);
  }
}

// D5: the record itself is rewritten before the block header, so a kill
// between the two leaves a header and words that all still give the last
// record its former size while its length word gives the new one.
bool DataSegment::is_d5_rewrite_cut_before_block_header(const FoundOpenBlock& found) const {
  const BlockHeader& bh = found.header;
  return bh.record_count == found.count && bh.payload_size == found.payload &&
         bh.uncompressed_size == found.payload && found.write_end == found.end;
}

// Left so, the record reads as out of bounds, and the next record added
// would land on its tail. The header is moved to where the record now
// ends; the rewrite is then settled as one whose header ran ahead of the
// words (D6).
Status DataSegment::settle_d5_rewrite_cut_before_block_header(FoundOpenBlock& found) {
  const std::optional<LastRecordSpan> last =
      last_record_span(ByteReader(file_.view().bytes(), "data segment"), found.payload_at,
                       found.count, found.payload);
  if (!last || last->end == found.payload || last->end > kPendingBlockCapacity ||
      found.payload_at + last->end > file_size_) {
    return {};
  }
  // A read-only segment settles the same sizes in memory only.
  if (!read_only_) {
    KV_TRY(view_range(found.position, BlockHeader::kSize));
    KV_TRY(blocks().store_sizes(found.position, last->end, found.count, last->end));
    dirty_.mark_changed();
  }
  log::warn(kLogTarget, "[open] {}: open block's last record was rewritten ahead of its header",
            path_.string());
  found.header.payload_size = static_cast<std::uint32_t>(last->end);
  found.header.uncompressed_size = found.header.payload_size;
  return {};
}

// D6: a correction or an append rewrites the open block's last record in
// place, then writes the block header, the open-block words and last the
// head words (write end, raw bytes). A kill between two of those leaves
// the words behind a header whose records end where it says. The header
// stands when the end the write end still records is that same last
// record at its former size; returns where that record lies.
std::optional<std::uint64_t> DataSegment::d6_rewritten_record(const FoundOpenBlock& found) const {
  const BlockHeader& bh = found.header;
  const std::uint64_t header_end = found.header_end();
  const std::uint64_t write_end = found.write_end;
  if (!(bh.record_count == found.count && bh.uncompressed_size == bh.payload_size &&
        bh.payload_size <= kPendingBlockCapacity && header_end <= file_size_ &&
        write_end > found.payload_at && write_end != header_end &&
        (found.payload == bh.payload_size || found.end == write_end))) {
    return std::nullopt;
  }
  const std::uint64_t old_payload = write_end - found.payload_at;
  const std::optional<std::uint64_t> last =
      last_record_start(ByteReader(file_.view().bytes(), "data segment"), found.payload_at,
                        found.count, bh.payload_size);
  if (last && old_payload <= kPendingBlockCapacity && old_payload >= *last + kRecordHeaderLen &&
      (old_payload - *last) % kRecordAlign == 0) {
    return found.payload_at + *last;
  }
  return std::nullopt;
}

// The header is taken and the words are rewritten from it. Raw bytes count
// data lengths: the new one is in the record, the old one is known to
// within its padding.
void DataSegment::settle_d6_rewrite_cut_before_words(const FoundOpenBlock& found,
                                                     std::uint64_t rewritten_at) {
  const std::uint64_t old_size = found.write_end - rewritten_at;
  const ByteReader view(file_.view().bytes(), "data segment");
  const std::uint32_t new_len = *view.u32(rewritten_at + kRecordLenOffset);
  const std::uint64_t old_len = old_size - kRecordHeaderLen;
  state_.raw_bytes =
      state_.raw_bytes + new_len > old_len ? state_.raw_bytes + new_len - old_len : 0;
  log::warn(kLogTarget,
            "[open] {}: open block's last record was rewritten ahead of the state words; "
            "restored",
            path_.string());
}

// D9: a kill during a correction leaves the open block's correction count
// odd (block.h). Only a reader beside a writer reads the word; the record
// stays as the kill left it, as every reader then reads it, and a writable
// open makes the count even again.
Status DataSegment::settle_d9_correction_count_left_odd(std::uint64_t position) {
  if (read_only_) return {};
  KV_ASSIGN(MutByteSpan header, view_range(position, BlockHeader::kSize));
  const std::uint32_t count = CorrectionCount::load(header);
  if (!CorrectionCount::under_way(count)) return {};
  CorrectionCount::store(header, CorrectionCount::settled(count));
  dirty_.mark_changed();
  log::warn(kLogTarget,
            "[open] {}: a correction of the open block's last record was cut short; its count is "
            "settled",
            path_.string());
  return {};
}

// The words as D4 and D6 settled them: the open-block words, then the head.
Status DataSegment::publish_settled_open_block(std::uint64_t header_end) {
  state_.used = header_end - data_start_;
  Status written = write_state_run(kDataStateTailFirstWord, kDataStateTailWords);
  if (written) written = write_state_run(kStateMinTimestamp, kDataStateHeadWords);
  if (!written) {
    state_.clear_open_block();
    return written;
  }
  dirty_.mark_changed();
  return {};
}

bool DataSegment::count_records_between(std::uint64_t from, std::uint64_t to) {
  const ByteReader view(file_.view().bytes(), "data segment");
  DataSegmentState counted = state_;
  for (std::uint64_t at = from; at < to;) {
    const Result<std::uint32_t> len = view.u32(at + kRecordLenOffset);
    const Result<std::int64_t> timestamp = view.i64(at + kRecordTimestampOffset);
    if (!len || !timestamp || *len > kMaxRecordDataLen) return false;
    const std::uint64_t size = record_size_unchecked(*len);
    if (size > to - at) return false;
    counted.count_record(*timestamp, *len);
    at += size;
  }
  state_ = counted;
  return true;
}

// The open-block word names a sealed block: a seal a kill interrupted. It
// is either the staged copy (D7) or the block sealed where it lies (D8);
// only a copy that decodes to the raw size the words give is taken.
Status DataSegment::finish_interrupted_seal(const FoundOpenBlock& found) {
  const BlockHeader& bh = found.header;
  const std::uint64_t named = found.offset;
  const std::uint64_t raw_len = found.payload;
  const std::uint64_t compressed_len = bh.payload_size;
  const std::uint64_t block_len = BlockHeader::kSize + compressed_len;
  const std::uint64_t write_end = state_.used;  // as the header's state words say
  if (bh.uncompressed_size != raw_len || bh.record_count != found.count) return not_raw(bh.flags);
  const std::uint64_t reach = std::max(raw_len, compressed_len) + BlockHeader::kSize;
  // Where the block named is the staged copy, the raw block lies before it;
  // where it is the block itself (sealed in place), the write end still
  // covers its raw form.
  std::optional<std::uint64_t> target;
  if (named >= reach) {
    const std::uint64_t offset = named - reach;
    const std::uint64_t raw_end = offset + BlockHeader::kSize + raw_len;
    if (write_end == raw_end || write_end == offset + block_len) target = offset;
  }
  if (!target && write_end == named + BlockHeader::kSize + raw_len) target = named;
  if (!target) return not_raw(bh.flags);
  KV_ASSIGN(const ByteSpan stored,
            ByteReader(file_.view().bytes(), "data segment")
                .span(data_start_ + named + BlockHeader::kSize, compressed_len));
  Result<Bytes> decoded = decompress_block(stored, compress_type_, raw_len);
  if (!decoded || decoded->size() != raw_len) return not_raw(bh.flags);
  log::warn(kLogTarget, "[open] {}: finishing a seal that was interrupted", path_.string());
  if (*target == named) return settle_d8_sealed_in_place(named, block_len);
  return settle_d7_seal_cut_after_staging(*target, named, block_len);
}

// D7: the open-block word names the staged copy; the move over the raw
// block at `offset` may have begun, ended, or moved the write end too. It
// is done again from the copy, which the move never overwrites.
Status DataSegment::settle_d7_seal_cut_after_staging(std::uint64_t offset, std::uint64_t staged,
                                                     std::uint64_t block_len) {
  return finish_seal(offset, staged, block_len);
}

// D8: the block the word names is sealed where it lies and the write end
// still covers its raw form: only the words are left to write.
Status DataSegment::settle_d8_sealed_in_place(std::uint64_t named, std::uint64_t block_len) {
  state_.clear_open_block();
  state_.used = named + block_len;
  KV_TRY(write_state_run(kStateMinTimestamp, kDataStateHeadWords));
  KV_TRY(write_state_run(kDataStateTailFirstWord, kDataStateTailWords));
  dirty_.mark_changed();
  return {};
}

}  // namespace kelvaran
