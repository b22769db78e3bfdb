#include "segment/data.h"

#include <algorithm>
#include <cstring>

#include "codec.h"
#include "util/byte_reader.h"
#include "util/checked.h"
#include "util/log.h"
#include "util/test_hook.h"

namespace kelvaran {

namespace {

constexpr std::string_view kLogTarget = "kelvaran::segment::data";
constexpr std::uint16_t kMaxBlockRecords = std::numeric_limits<std::uint16_t>::max();

std::unexpected<Error> closed_during_write() {
  return fail(Error::with(ErrorKind::Mmap, "segment closed during write"));
}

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

}  // namespace

DataSegment::DataSegment(Path path, std::uint64_t file_offset, std::uint64_t max_file_size,
                         bool read_only)
    : path_(std::move(path)),
      dirty_(DirtyDataSegment{file_offset}),
      last_access_(mono_now()),
      file_offset_(file_offset),
      max_file_size_(max_file_size),
      read_only_(read_only) {}

Result<MappedFile> DataSegment::map_file() const {
  return read_only_ ? MappedFile::open_private(path_) : MappedFile::open(path_, true);
}

DataSegment::~DataSegment() {
  if (!has_view() || dirty_.is_clean()) return;
  Status flushed = file_.flush();
  if (!flushed) {
    log::error(kLogTarget, "[DataSegment drop] mmap flush failed: {}", flushed.error().to_string());
  }
}

// ---- Creation and opening ----

Result<DataSegment> DataSegment::create(const Path& path, std::uint64_t file_offset,
                                        const DataSegmentOptions& options) {
  const std::uint64_t initial_size = options.initial_size;
  const std::uint64_t max_file_size = options.segment_size;
  KV_TRY(validate_compress_type(options.compress_type));
  if (file_offset >= kMaxSegmentFileOffset) {
    return fail_invalid("data segment file_offset exceeds i64");
  }
  if (initial_size < kDataHeaderLen) {
    return fail_invalid("initial data segment size {} is smaller than header {}", initial_size,
                        kDataHeaderLen);
  }
  // A new segment always gets a start no file has had, so an existing file
  // here is someone's data: refuse it rather than truncate it. Only a file
  // the exclusive open made is this call's to remove again; that open
  // failing for any other reason (no descriptor left, say) made nothing.
  KV_ASSIGN(File fresh, File::open(path, OpenMode::CreateNew));
  // Nothing refers to the file until it is returned; leaving a half-made one
  // would block the next try.
  RemoveUnlessKept made(path);
  KV_TRY(fresh.set_len(initial_size));
  fresh = File();
  KV_ASSIGN(MappedFile mapped, MappedFile::open(path, /*writable=*/true));

  FileHeader h;
  h.meta = HeaderMeta{.create_time = unix_millis(),
                      .start_key = file_offset,
                      .max_file_size = max_file_size,
                      .compress_level = options.compress_level,
                      .compress_type = std::to_underlying(options.compress_type)};
  h.state = DataSegmentState{}.encode(kDataHeaderLen);
  FileHeader::encode_data(h, mapped.view().mutable_bytes());
  KV_TRY(mapped.flush());
  KV_TRY(sync_dir(path.parent_path()));
  made.keep();

  DataSegment seg(path, file_offset, max_file_size, /*read_only=*/false);
  seg.file_ = std::move(mapped);
  seg.file_size_ = initial_size;
  seg.data_start_ = kDataHeaderLen;
  seg.state_at_ = kStateAreaOffset;  // where encode_data put it
  seg.creation_time_ = h.meta.create_time;
  seg.compress_type_ = options.compress_type;
  return seg;
}

Result<DataSegment> DataSegment::open(const Path& path, std::uint64_t file_offset,
                                      const DataSegmentOptions& options, bool read_only) {
  DataSegment seg(path, file_offset, options.segment_size, read_only);
  KV_ASSIGN(MappedFile mapped, seg.map_file());
  KV_ASSIGN(FileHeader h, FileHeader::decode_data(mapped.view().bytes()));
  if (h.version > kFileVersion) {
    log::warn(kLogTarget, "Opening file with version {}, expected 1. Parsing known fields.",
              h.version);
  }
  KV_TRY(seg.adopt(std::move(mapped), h));
  return seg;
}

Status DataSegment::reopen() {
  writable_ = true;
  if (has_view()) return {};
  file_ = MappedFile();
  KV_ASSIGN(MappedFile mapped, map_file());
  // The open that made this segment has warned about a newer version.
  KV_ASSIGN(FileHeader h,
            FileHeader::decode_data(mapped.view().bytes(), FileHeader::VersionWarning::Quiet));
  // Pages changed through the mapping a failed growth released are in no
  // flush yet: the new mapping does not make them clean. The segment is
  // announced again, since the queue may have let go of its first notice.
  const bool was_clean = dirty_.is_clean();
  KV_TRY(adopt(std::move(mapped), h));
  if (!was_clean) dirty_.mark_changed();
  return {};
}

Status DataSegment::adopt(MappedFile file, const FileHeader& h) {
  // The checks every state write made before, done once: the file type, the
  // state area inside the file and all nine words inside the state area.
  KV_ASSIGN(state_at_, FileHeader::state_field_offset(file.view().bytes(), kFileTypeData,
                                                      (kDataStateWords - 1) * sizeof(std::int64_t),
                                                      FileHeader::VersionWarning::Quiet));
  file_ = std::move(file);
  file_size_ = file_.size();
  data_start_ = h.header_len;
  state_ = DataSegmentState::decode(h.state, data_start_);
  creation_time_ = h.meta.create_time;
  // decode_data refused any other byte.
  compress_type_ = static_cast<CompressType>(h.meta.compress_type);
  writable_ = true;
  dirty_.mark_flushed();
  last_access_ = mono_now();
  opened_mark_ = {static_cast<std::uint64_t>(h.state[kStateWriteEnd]),
                  static_cast<std::uint64_t>(h.state[kStateOpenBlockOffset])};
  Status restored = restore_pending_block(h);
  if (!restored) {
    file_ = MappedFile();
    state_.clear_open_block();
  }
  return restored;
}

Status DataSegment::restore_pending_block(const FileHeader& h) {
  // The words are only believed once the block they name checks out.
  const DataSegmentState stored = state_;
  state_.clear_open_block();
  if (!stored.open_block) return {};
  const std::uint64_t offset = *stored.open_block;
  const std::uint64_t payload = stored.open_payload;
  const std::uint64_t count = stored.open_count;

  const auto position = checked_add(data_start_, offset);
  const auto payload_at =
      position ? checked_add<std::uint64_t>(*position, BlockHeader::kSize) : std::nullopt;
  const auto end = payload_at ? checked_add(*payload_at, payload) : std::nullopt;
  if (!end) return fail_invalid("pending block position overflow");
  if (!has_view()) {
    return fail(Error::with(ErrorKind::Mmap, "segment closed during pending restore"));
  }
  KV_ASSIGN(BlockHeader bh, BlockHeader::read(file_.view().bytes(), *position));
  if (bh.flags == BlockHeader::kFlagsSealedCompressed) {
    // A seal a kill interrupted: finished here, or refused as below.
    Status finished = finish_interrupted_seal(offset, payload, count, bh);
    if (finished) return finished;
    if (finished.error().kind() != ErrorKind::InvalidData) return finished;
  }
  if (*end > file_size_) return fail_invalid("pending block extends beyond segment file size");
  if (bh.flags != BlockHeader::kFlagsOpen) {
    return fail_invalid("pending block has non-raw flags: {:#x}", bh.flags);
  }
  // A record added after the words were last written: the block header
  // already counts it, the words do not. The words stand; the torn record
  // past them is dropped from the header.
  bool header_ahead = bh.payload_size > payload && bh.uncompressed_size == bh.payload_size &&
                      bh.record_count == count + 1 && payload % kRecordAlign == 0;
  if (header_ahead) {
    // Exactly one whole record between the words' end and the header's.
    const ByteReader view(file_.view().bytes(), "data segment");
    const Result<std::uint32_t> len = view.u32(*payload_at + payload + kRecordLenOffset);
    header_ahead = len && *len <= kMaxRecordDataLen &&
                   record_size_unchecked(*len) == bh.payload_size - payload;
  }
  if (header_ahead) {
    // Records are read by their position in the block, and the one the
    // header counts past the words lies behind every record the words know
    // of: a read-only segment, which must not write, can leave it as is.
    if (!read_only_) {
      KV_ASSIGN(MutByteSpan header, view_range(*position, BlockHeader::kSize));
      store_block_sizes(header, payload, count, payload);
      dirty_.mark_changed();
    }
    log::warn(kLogTarget, "[open] {}: open block header ran ahead of the state words; restored",
              path_.string());
    bh.payload_size = static_cast<std::uint32_t>(payload);
    bh.record_count = static_cast<std::uint16_t>(count);
  }
  // The record itself is rewritten before the block header: a kill between
  // the two leaves a header and words that all still give the last record
  // its former size while its length word gives the new one. Left so, the
  // record reads as out of bounds, and the next record added would land on
  // its tail. The header is moved to where the record now ends; the
  // rewrite is then settled as one whose header ran ahead of the words.
  if (bh.record_count == count && bh.payload_size == payload && bh.uncompressed_size == payload &&
      static_cast<std::uint64_t>(h.state[kStateWriteEnd]) == *end) {
    const std::optional<LastRecordSpan> last = last_record_span(
        ByteReader(file_.view().bytes(), "data segment"), *payload_at, count, payload);
    if (last && last->end != payload && last->end <= kPendingBlockCapacity &&
        *payload_at + last->end <= file_size_) {
      // A read-only segment settles the same sizes in memory only.
      if (!read_only_) {
        KV_ASSIGN(MutByteSpan header, view_range(*position, BlockHeader::kSize));
        store_block_sizes(header, last->end, count, last->end);
        dirty_.mark_changed();
      }
      log::warn(kLogTarget, "[open] {}: open block's last record was rewritten ahead of its header",
                path_.string());
      bh.payload_size = static_cast<std::uint32_t>(last->end);
      bh.uncompressed_size = bh.payload_size;
    }
  }
  // A correction or an append rewrites the open block's last record in
  // place, then writes the block header, the open-block words and last the
  // head words (write end, raw bytes). A kill between two of those leaves
  // the words behind a header whose records end where it says. The header
  // stands when the end the write end still records is that same last
  // record at its former size.
  const auto write_end = static_cast<std::uint64_t>(h.state[kStateWriteEnd]);
  const std::uint64_t header_end = *payload_at + bh.payload_size;
  std::optional<std::uint64_t> rewritten_at;  // the rewritten record's position
  if (bh.record_count == count && bh.uncompressed_size == bh.payload_size &&
      bh.payload_size <= kPendingBlockCapacity && header_end <= file_size_ &&
      write_end > *payload_at && write_end != header_end &&
      (payload == bh.payload_size || *end == write_end)) {
    const std::uint64_t old_payload = write_end - *payload_at;
    const std::optional<std::uint64_t> last = last_record_start(
        ByteReader(file_.view().bytes(), "data segment"), *payload_at, count, bh.payload_size);
    if (last && old_payload <= kPendingBlockCapacity && old_payload >= *last + kRecordHeaderLen &&
        (old_payload - *last) % kRecordAlign == 0) {
      rewritten_at = *payload_at + *last;
    }
  }
  if (payload != bh.payload_size && !rewritten_at) {
    return fail_invalid("pending block payload_size does not match pending_wrote_position");
  }
  if (bh.record_count != count) {
    return fail_invalid("pending block record_count does not match header state");
  }
  state_.open_block = offset;
  state_.open_payload = bh.payload_size;
  state_.open_count = bh.record_count;
  KV_TRY(settle_cut_short_correction(*position));
  if (header_end == write_end) return {};
  if (rewritten_at) {
    // Raw bytes count data lengths: the new one is in the record, the old
    // one is known to within its padding.
    const std::uint64_t old_size = write_end - *rewritten_at;
    const std::uint32_t new_len = load_u32(file_.view().bytes().data() + *rewritten_at);
    const std::uint64_t old_len = old_size - kRecordHeaderLen;
    state_.raw_bytes =
        state_.raw_bytes + new_len > old_len ? state_.raw_bytes + new_len - old_len : 0;
    log::warn(kLogTarget,
              "[open] {}: open block's last record was rewritten ahead of the state words; "
              "restored",
              path_.string());
  } else if (header_end < write_end) {
    state_.clear_open_block();
    return fail_invalid("pending block end {} does not match write end {}", header_end, write_end);
  } else {
    // The open-block words are written before the statistics words, the
    // write end among them, so a kill between the two leaves the write end
    // behind the open block, which is always the last block: it ends where
    // the block ends. The record the open-block words took in is counted
    // now, as its add would have.
    log::warn(kLogTarget, "[open] {}: write end {} behind the open block's end {}; moved",
              path_.string(), write_end, header_end);
    const std::uint64_t first = write_end == *position ? *payload_at : write_end;
    if (first < *payload_at || !count_records_between(first, header_end)) {
      log::warn(kLogTarget, "[open] {}: records past the write end {} left uncounted",
                path_.string(), write_end);
    }
  }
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

Status DataSegment::finish_interrupted_seal(std::uint64_t named, std::uint64_t raw_len,
                                            std::uint64_t count, const BlockHeader& bh) {
  const std::uint64_t compressed_len = bh.payload_size;
  const std::uint64_t block_len = BlockHeader::kSize + compressed_len;
  const std::uint64_t write_end = state_.used;  // as the header's state words say
  if (bh.uncompressed_size != raw_len || bh.record_count != count) {
    return fail_invalid("pending block has non-raw flags: {:#x}", bh.flags);
  }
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
  if (!target) return fail_invalid("pending block has non-raw flags: {:#x}", bh.flags);
  // Only a copy that decodes to the raw size is taken for the block.
  KV_ASSIGN(const ByteSpan stored,
            ByteReader(file_.view().bytes(), "data segment")
                .span(data_start_ + named + BlockHeader::kSize, compressed_len));
  Result<Bytes> decoded = decompress_block(stored, compress_type_, raw_len);
  if (!decoded || decoded->size() != raw_len) {
    return fail_invalid("pending block has non-raw flags: {:#x}", bh.flags);
  }
  log::warn(kLogTarget, "[open] {}: finishing a seal that was interrupted", path_.string());
  if (*target == named) {
    state_.clear_open_block();
    state_.used = named + block_len;
    KV_TRY(write_state_run(kStateMinTimestamp, kDataStateHeadWords));
    KV_TRY(write_state_run(kDataStateTailFirstWord, kDataStateTailWords));
    dirty_.mark_changed();
    return {};
  }
  return finish_seal(*target, named, block_len);
}

// ---- Helpers ----

void DataSegment::store_block_sizes(MutByteSpan header, std::uint64_t payload,
                                    std::uint64_t record_count, std::uint64_t uncompressed) {
  std::uint8_t* p = header.data();
  store_le<std::uint32_t>(p + BlockHeader::kPayloadSizeOffset, static_cast<std::uint32_t>(payload));
  store_le<std::uint16_t>(p + BlockHeader::kRecordCountOffset,
                          static_cast<std::uint16_t>(record_count));
  store_le<std::uint32_t>(p + BlockHeader::kUncompressedSizeOffset,
                          static_cast<std::uint32_t>(uncompressed));
}

Result<MutByteSpan> DataSegment::view_range(std::uint64_t offset, std::uint64_t len) {
  if (!has_view()) return closed_during_write();
  const MutByteSpan view = file_.view().mutable_bytes();
  Result<MutByteSpan> range = ByteWriter(view, "data segment").span(offset, len);
  if (!range) {
    return fail_invalid("segment write of {} bytes at offset {} exceeds file size {}", len, offset,
                        view.size());
  }
  // Closing gave the space past the write end back (close()); it is
  // reserved again before the first write reaches it through the mapping.
  // A segment that is only read never needs it.
  if (offset + len > data_start_ + state_.used) {
    KV_TRY(file_.reserve_room_from(data_start_ + state_.used));
  }
  return range;
}

void DataSegment::count_new_record(std::int64_t timestamp, std::uint64_t data_len) {
  state_.count_record(timestamp, data_len);
  last_access_ = mono_now();
}

Status DataSegment::write_state_run(std::size_t first_word, std::size_t count) {
  // A read-only segment keeps what it settles in `state_` alone: a write to
  // the view would turn its page into a private copy that no longer shows
  // the writer's later changes.
  if (read_only_) return {};
  const DataSegmentState::Words words = state_.encode(data_start_);
  KV_ASSIGN(const MutByteSpan run,
            ByteWriter(file_.view().mutable_bytes(), "state words")
                .span(state_at_ + first_word * sizeof(std::int64_t), count * sizeof(std::int64_t)));
  for (std::size_t i = 0; i < count; ++i) {
    store_le<std::int64_t>(run.data() + i * sizeof(std::int64_t), words[first_word + i]);
  }
  return {};
}

Status DataSegment::persist_stats() {
  if (!has_view()) return closed_during_write();
  Status written = write_state_run(kStateMinTimestamp, kDataStateHeadWords);
  // Block bytes were changed before the words, so the view is dirty anyway.
  dirty_.mark_changed();
  return written;
}

Status DataSegment::persist_pending_state() {
  if (!has_view()) return closed_during_write();
  Status written = write_state_run(kDataStateTailFirstWord, kDataStateTailWords);
  if (!written) {
    dirty_.mark_changed();
    return written;
  }
  test_hook::pass(test_hook::Point::OpenBlockWordsWritten);
  return persist_stats();
}

// ---- Writes ----

Result<RecordLocation> DataSegment::write_record(std::int64_t timestamp, ByteSpan data,
                                                 std::uint8_t compress_level) {
  KV_ASSIGN(const std::uint64_t size, checked_record_size(data.size()));
  if (!has_view()) return closed_during_write();
  if (size > kPendingBlockCapacity) {
    return write_single_record_block(timestamp, data, size, compress_level);
  }
  if (state_.open_block) {
    if (state_.open_payload + size <= kPendingBlockCapacity &&
        state_.open_count < kMaxBlockRecords) {
      if (room() < state_.used + size) return fail(Error::segment_full());
      if (state_.open_payload % kRecordAlign != 0) {
        return fail_invalid("pending record byte offset {} is not {}-byte aligned",
                            state_.open_payload, kRecordAlign);
      }
      return add_to_pending_block(timestamp, data, size);
    }
    KV_TRY(seal_pending_block(compress_level));
  }
  if (room() < state_.used + size + BlockHeader::kSize) return fail(Error::segment_full());
  return start_pending_block(timestamp, data, size);
}

Result<RecordLocation> DataSegment::write_single_record_block(std::int64_t timestamp, ByteSpan data,
                                                              std::uint64_t size,
                                                              std::uint8_t compress_level) {
  if (state_.open_block) KV_TRY(seal_pending_block(compress_level));
  Bytes raw(size);
  encode_record(raw, timestamp, data);
  KV_ASSIGN(const Bytes compressed, compress_block(raw, compress_level, compress_type_));
  const std::uint64_t block_len = BlockHeader::kSize + compressed.size();
  if (room() < state_.used + block_len) return fail(Error::segment_full());

  const std::uint64_t offset = state_.used;
  KV_ASSIGN(MutByteSpan block, view_range(data_start_ + offset, block_len));
  BlockHeader::write(BlockHeader{.payload_size = static_cast<std::uint32_t>(compressed.size()),
                                 .flags = BlockHeader::kFlagsSingleRecord,
                                 .record_count = 1,
                                 .uncompressed_size = static_cast<std::uint32_t>(size)},
                     block, 0);
  std::memcpy(block.data() + BlockHeader::kSize, compressed.data(), compressed.size());
  state_.used += block_len;
  count_new_record(timestamp, data.size());
  KV_TRY(persist_stats());
  return RecordLocation{offset, 0};
}

Result<RecordLocation> DataSegment::add_to_pending_block(std::int64_t timestamp, ByteSpan data,
                                                         std::uint64_t size) {
  const std::uint64_t offset = *state_.open_block;
  const std::uint64_t block_at = data_start_ + offset;
  KV_ASSIGN(MutByteSpan header, view_range(block_at, BlockHeader::kSize));
  KV_ASSIGN(MutByteSpan record,
            view_range(block_at + BlockHeader::kSize + state_.open_payload, size));
  encode_record(record, timestamp, data);
  test_hook::pass(test_hook::Point::RecordBytesAdded);
  const auto in_block = static_cast<std::uint16_t>(state_.open_payload / kRecordAlign);
  state_.open_payload += size;
  state_.open_count += 1;
  store_block_sizes(header, state_.open_payload, state_.open_count, state_.open_payload);
  test_hook::pass(test_hook::Point::BlockHeaderCounted);
  state_.used += size;
  count_new_record(timestamp, data.size());
  KV_TRY(persist_pending_state());
  return RecordLocation{offset, in_block};
}

Result<RecordLocation> DataSegment::start_pending_block(std::int64_t timestamp, ByteSpan data,
                                                        std::uint64_t size) {
  const std::uint64_t offset = state_.used;
  KV_ASSIGN(MutByteSpan block, view_range(data_start_ + offset, BlockHeader::kSize + size));
  BlockHeader::write(BlockHeader{.payload_size = static_cast<std::uint32_t>(size),
                                 .flags = BlockHeader::kFlagsOpen,
                                 .record_count = 1,
                                 .uncompressed_size = static_cast<std::uint32_t>(size)},
                     block, 0);
  encode_record(block.subspan(BlockHeader::kSize), timestamp, data);
  state_.open_block = offset;
  state_.open_payload = size;
  state_.open_count = 1;
  state_.used += BlockHeader::kSize + size;
  count_new_record(timestamp, data.size());
  KV_TRY(persist_pending_state());
  return RecordLocation{offset, 0};
}

// Sealing rewrites the open block in place, so a kill part-way must never
// leave it half raw and half compressed with nothing to rebuild it from.
// The sealed block is first written whole past the write end (where nothing
// refers to it), then the open-block word is pointed at that staged copy,
// and only then is the copy moved over the raw block and the state settled.
// A reopen that finds the open-block word naming a sealed block finishes
// the move (restore_pending_block).
Status DataSegment::seal_pending_block(std::uint8_t compress_level) {
  if (!state_.open_block) return {};
  const std::uint64_t offset = *state_.open_block;
  const std::uint64_t raw_len = state_.open_payload;
  // The codec reads straight from the mapping and returns its own buffer, so
  // writing the result over the raw payload afterwards is safe.
  KV_ASSIGN(MutByteSpan raw, view_range(data_start_ + offset + BlockHeader::kSize, raw_len));
  KV_ASSIGN(const Bytes compressed, compress_sealed_block(raw, compress_level, compress_type_));
  const std::uint64_t block_len = BlockHeader::kSize + compressed.size();
  const std::uint64_t staged = staged_seal_offset(offset, raw_len, compressed.size());
  while (room() < staged + block_len) {
    if (!grow()) return fail(Error::segment_full());
  }
  KV_ASSIGN(MutByteSpan copy, view_range(data_start_ + staged, block_len));
  BlockHeader::write(BlockHeader{.payload_size = static_cast<std::uint32_t>(compressed.size()),
                                 .flags = BlockHeader::kFlagsSealedCompressed,
                                 .record_count = static_cast<std::uint16_t>(state_.open_count),
                                 .uncompressed_size = static_cast<std::uint32_t>(raw_len)},
                     copy, 0);
  std::memcpy(copy.data() + BlockHeader::kSize, compressed.data(), compressed.size());
  dirty_.mark_changed();
  test_hook::pass(test_hook::Point::SealStaged);
  // One word switches a reopen from the raw block to the staged copy.
  state_.open_block = staged;
  KV_TRY(write_state_run(kStateOpenBlockOffset, 1));
  // A reader beside this writer trusts the raw block only while the word
  // does not name the staged copy: the word is stored before the move.
  order_mapped_stores();
  test_hook::pass(test_hook::Point::SealWordNamesCopy);
  return finish_seal(offset, staged, block_len);
}

std::uint64_t DataSegment::staged_seal_offset(std::uint64_t offset, std::uint64_t raw_len,
                                              std::uint64_t compressed_len) {
  return offset + BlockHeader::kSize + std::max(raw_len, compressed_len);
}

Status DataSegment::finish_seal(std::uint64_t offset, std::uint64_t staged,
                                std::uint64_t block_len) {
  KV_ASSIGN(MutByteSpan target, view_range(data_start_ + offset, block_len));
  KV_ASSIGN(MutByteSpan copy, view_range(data_start_ + staged, block_len));
  // The staged copy lies wholly past the raw block, so the two never overlap.
  const std::uint64_t half = block_len / 2;
  std::memcpy(target.data(), copy.data(), half);
  if (!read_only_) test_hook::pass(test_hook::Point::SealCopyHalfMoved);
  std::memcpy(target.data() + half, copy.data() + half, block_len - half);
  // The moved block is in place before any word says the seal is done.
  order_mapped_stores();
  // A read-only segment finishing a cut-short seal in memory is no writer.
  if (!read_only_) test_hook::pass(test_hook::Point::SealCopyMoved);
  state_.clear_open_block();
  state_.used = offset + block_len;
  // The write end first: until the open-block words are cleared a reopen
  // still finishes the move, whichever write end it finds.
  KV_TRY(write_state_run(kStateMinTimestamp, kDataStateHeadWords));
  if (!read_only_) test_hook::pass(test_hook::Point::SealWriteEndMoved);
  KV_TRY(write_state_run(kDataStateTailFirstWord, kDataStateTailWords));
  dirty_.mark_changed();
  return {};
}

Status DataSegment::grow() {
  const std::uint64_t target =
      std::min(saturating_mul<std::uint64_t>(file_size_, 2), max_file_size_);
  // A file already at (or, opened with a smaller limit, above) the maximum
  // must never be cut down to it.
  if (target <= file_size_) {
    return fail_invalid("segment already at max_file_size ({})", max_file_size_);
  }
  if (!file_.file().is_open()) return closed_during_write();
  Status grown = file_.grow(target);
  if (!grown) {
    // The file may have its new length even though no view reaches it.
    if (!has_view()) dirty_.mark_changed();
    return grown;
  }
  file_size_ = target;
  dirty_.mark_changed();
  test_hook::pass(test_hook::Point::FileGrown);
  return {};
}

Status DataSegment::increment_invalid_record_count() {
  state_.invalid_count = saturating_add<std::uint64_t>(state_.invalid_count, 1);
  if (!has_view()) return {};
  KV_TRY(write_state_run(kStateInvalidCount, 1));
  dirty_.mark_changed();
  return {};
}

void DataSegment::set_dirty_notifier(DirtyNotifier notifier) {
  dirty_.set_notifier(std::move(notifier));
}

void DataSegment::clear_dirty_notifier() {
  dirty_ = DirtyTracker(DirtyDataSegment{file_offset_}, dirty_.is_clean());
}

Status DataSegment::flush() {
  // A clean segment has nothing the disk lacks: no msync, no fsync.
  if (dirty_.is_clean()) {
    last_access_ = mono_now();
    return {};
  }
  KV_TRY(file_.flush_file(path_));
  dirty_.mark_flushed();
  last_access_ = mono_now();
  return {};
}

Status DataSegment::close() {
  KV_TRY(flush());
  // Past the write end lie only the zero or stale bytes of the room kept
  // for growth: a closed segment gives their disk space back (the length,
  // which opening relies on, stays). The first write past the write end
  // reserves the space again (view_range). Losing the space is only a cost,
  // so a failure is logged. Only the folder's writer knows where the write
  // end is, and only its descriptor is writable: a read-only opener's write
  // end is the one it saw, and the writer may have written past it.
  if (file_.file().is_open() && file_.file().writable()) {
    if (Status released = file_.file().release_after(data_start_ + state_.used); !released) {
      log::warn(kLogTarget, "[close] {}: releasing unused space failed: {}", path_.string(),
                released.error().to_string());
    }
  }
  file_ = MappedFile();
  return {};
}

}  // namespace kelvaran
