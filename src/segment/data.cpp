#include "segment/data.h"

#include <algorithm>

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
  return fail(ErrorKind::Mmap, "segment closed during write");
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
  h.data_state = DataSegmentState{}.encode(kDataHeaderLen);
  FileHeader::encode_data(h, mapped.view().mutable_bytes());
  mapped.hold_fresh_from(kDataHeaderLen);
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
  state_ = DataSegmentState::decode(h.data_state, data_start_);
  creation_time_ = h.meta.create_time;
  // decode_data refused any other byte.
  compress_type_ = static_cast<CompressType>(h.meta.compress_type);
  writable_ = true;
  dirty_.mark_flushed();
  last_access_ = mono_now();
  opened_mark_ = {static_cast<std::uint64_t>(h.data_state.write_end),
                  static_cast<std::uint64_t>(h.data_state.open_block_offset)};
  Status restored = restore_pending_block(opened_mark_.write_end);
  if (!restored) {
    file_ = MappedFile();
    state_.clear_open_block();
  }
  return restored;
}

// ---- Helpers ----

Result<MutByteSpan> DataSegment::view_range(std::uint64_t offset, std::uint64_t len) {
  if (!has_view()) return closed_during_write();
  const MutByteSpan view = file_.view().mutable_bytes();
  Result<MutByteSpan> range = ByteWriter(view, "data segment").span(offset, len);
  if (!range) {
    return fail_invalid("segment write of {} bytes at offset {} exceeds file size {}", len, offset,
                        view.size());
  }
  // Closing gave the space past the write end back (close()); it is
  // reserved again before the first write reaches it through the mapping,
  // and fresh pages ahead are made (MappedFile::prepare_write_past). A
  // segment that is only read never needs either.
  if (offset + len > data_start_ + state_.used) {
    KV_TRY(file_.prepare_write_past(data_start_ + state_.used, offset + len));
  }
  return range;
}

void DataSegment::count_new_record(std::int64_t timestamp, std::uint64_t data_len, MonoTime now) {
  state_.count_record(timestamp, data_len);
  last_access_ = now;
}

Status DataSegment::write_state_run(std::size_t first_word, std::size_t count) {
  // A read-only segment keeps what it settles in `state_` alone: a write to
  // the view would turn its page into a private copy that no longer shows
  // the writer's later changes.
  if (read_only_) return {};
  // Mapping the file checked all nine words against the header and the
  // view, and the view only grows while it stays: no check per word here.
  std::uint8_t* const area = writable_state_area();
  if (area == nullptr) [[unlikely]] {
    return state_.encode_to(ByteWriter(file_.view().mutable_bytes(), "state words"), state_at_,
                            data_start_, first_word, count);
  }
  state_.store_words(area, data_start_, first_word, count);
  return {};
}

Status DataSegment::persist_stats() {
  if (!has_view()) return closed_during_write();
  // The common case without a Status to carry: nothing here can fail.
  if (std::uint8_t* const area = writable_state_area()) [[likely]] {
    state_.store_stats_words(area, data_start_);
    dirty_.mark_changed();
    return {};
  }
  Status written = write_state_run(kStateMinTimestamp, kDataStateHeadWords);
  // Block bytes were changed before the words, so the view is dirty anyway.
  dirty_.mark_changed();
  return written;
}

Status DataSegment::persist_pending_state() {
  if (!has_view()) return closed_during_write();
  if (std::uint8_t* const area = writable_state_area(); area != nullptr && state_.open_block)
      [[likely]] {
    state_.store_open_block_words(area);
    test_hook::pass(test_hook::Point::OpenBlockWordsWritten);
    return persist_stats();
  }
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
                                                 std::uint8_t compress_level,
                                                 const SealCache& seal_cache, MonoTime now) {
  KV_ASSIGN(const std::uint64_t size, checked_record_size(data.size()));
  if (!has_view()) return closed_during_write();
  if (size > kPendingBlockCapacity) {
    return write_single_record_block(timestamp, data, size, compress_level, seal_cache, now);
  }
  if (state_.open_block) {
    if (state_.open_payload + size <= kPendingBlockCapacity &&
        state_.open_count < kMaxBlockRecords) {
      if (room() < state_.used + size) return fail(Error::segment_full());
      if (state_.open_payload % kRecordAlign != 0) {
        return fail_invalid("pending record byte offset {} is not {}-byte aligned",
                            state_.open_payload, kRecordAlign);
      }
      return add_to_pending_block(timestamp, data, size, compress_level, now);
    }
    KV_TRY(seal_pending_block(compress_level, seal_cache));
  }
  if (room() < state_.used + size + BlockHeader::kSize) return fail(Error::segment_full());
  return start_pending_block(timestamp, data, size, now);
}

Result<RecordLocation> DataSegment::write_single_record_block(std::int64_t timestamp, ByteSpan data,
                                                              std::uint64_t size,
                                                              std::uint8_t compress_level,
                                                              const SealCache& seal_cache,
                                                              MonoTime now) {
  if (state_.open_block) KV_TRY(seal_pending_block(compress_level, seal_cache));
  Bytes raw(size);
  encode_record(raw, timestamp, data);
  KV_ASSIGN(const Bytes compressed, compress_block(raw, compress_level, compress_type_));
  const std::uint64_t block_len = BlockHeader::kSize + compressed.size();
  if (room() < state_.used + block_len) return fail(Error::segment_full());

  const std::uint64_t offset = state_.used;
  KV_TRY(view_range(data_start_ + offset, block_len));
  KV_TRY(blocks().write_block(
      data_start_ + offset,
      BlockHeader{.payload_size = static_cast<std::uint32_t>(compressed.size()),
                  .flags = BlockHeader::kFlagsSingleRecord,
                  .record_count = 1,
                  .uncompressed_size = static_cast<std::uint32_t>(size)},
      compressed));
  state_.used += block_len;
  count_new_record(timestamp, data.size(), now);
  KV_TRY(persist_stats());
  file_.write_back_before(data_start_ + state_.used);
  return RecordLocation{offset, 0};
}

Result<RecordLocation> DataSegment::add_to_pending_block(std::int64_t timestamp, ByteSpan data,
                                                         std::uint64_t size,
                                                         std::uint8_t compress_level,
                                                         MonoTime now) {
  const std::uint64_t offset = *state_.open_block;
  OpenBlock block = open_block_in_file();
  // One look at the view for both ranges; the checks that name what is
  // wrong run only when it fails.
  const std::uint64_t view_size = file_.view().mutable_bytes().size();
  if (!has_view() || !range_fits(block.at, BlockHeader::kSize, view_size) ||
      !range_fits(block.end(), size, view_size)) [[unlikely]] {
    KV_TRY(view_range(block.at, BlockHeader::kSize));
    KV_TRY(view_range(block.end(), size));
  } else if (block.end() + size > data_start_ + state_.used) {
    KV_TRY(file_.prepare_write_past(data_start_ + state_.used, block.end() + size));
  }
  // The record's bytes, the header that counts them, then the words.
  const DataBlocks engine = blocks();
  KV_TRY(engine.put_record(block, timestamp, data));
  test_hook::pass(test_hook::Point::RecordBytesAdded);
  block.payload += size;
  block.count += 1;
  KV_TRY(engine.count_records(block));
  test_hook::pass(test_hook::Point::BlockHeaderCounted);
  const auto in_block = static_cast<std::uint16_t>(state_.open_payload / kRecordAlign);
  state_.open_payload = block.payload;
  state_.open_count = block.count;
  state_.used += size;
  count_new_record(timestamp, data.size(), now);
  KV_TRY(persist_pending_state());
  // Every record before this one is settled: only the last is ever changed.
  // The record counts already, so nothing here may fail the write. The
  // payload lies inside the ranges checked above.
  seal_ahead_.offer(file_.view().mutable_bytes().subspan(block.payload_at(), block.payload),
                    block.payload - size, kPendingBlockCapacity, compress_level, compress_type_);
  return RecordLocation{offset, in_block};
}

Result<RecordLocation> DataSegment::start_pending_block(std::int64_t timestamp, ByteSpan data,
                                                        std::uint64_t size, MonoTime now) {
  const std::uint64_t offset = state_.used;
  KV_TRY(view_range(data_start_ + offset, BlockHeader::kSize + size));
  const DataBlocks engine = blocks();
  KV_ASSIGN(OpenBlock block, engine.start_block(data_start_ + offset));
  seal_ahead_.reset();
  KV_TRY(engine.put_record(block, timestamp, data));
  block.payload = size;
  block.count = 1;
  KV_TRY(engine.count_records(block));
  state_.open_block = offset;
  state_.open_payload = block.payload;
  state_.open_count = block.count;
  state_.used += BlockHeader::kSize + size;
  count_new_record(timestamp, data.size(), now);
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
Status DataSegment::seal_pending_block(std::uint8_t compress_level, const SealCache& seal_cache) {
  if (!state_.open_block) return {};
  const std::uint64_t offset = *state_.open_block;
  const std::uint64_t raw_len = state_.open_payload;
  const OpenBlock block = open_block_in_file();
  // The codec reads straight from the mapping and returns its own buffer, so
  // writing the result over the raw payload afterwards is safe.
  KV_ASSIGN(const MutByteSpan raw, view_range(block.payload_at(), raw_len));
  // A disabled cache would only let the copy go again.
  const bool caches = seal_cache.cache != nullptr && seal_cache.cache->enabled();
  PooledBytes raw_copy;
  KV_ASSIGN(const PooledBytes compressed,
            seal_ahead_.finish(raw, compress_level, compress_type_, caches ? &raw_copy : nullptr));
  const std::uint64_t block_len = BlockHeader::kSize + compressed.size();
  const std::uint64_t staged = staged_seal_offset(offset, raw_len, compressed.size());
  while (room() < staged + block_len) {
    if (!grow()) return fail(Error::segment_full());
  }
  KV_TRY(view_range(data_start_ + staged, block_len));
  KV_TRY(blocks().write_block(data_start_ + staged,
                              DataBlocks::sealed_header(block, compressed.size()),
                              compressed.span()));
  dirty_.mark_changed();
  test_hook::pass(test_hook::Point::SealStaged);
  // One word switches a reopen from the raw block to the staged copy.
  state_.open_block = staged;
  KV_TRY(write_state_run(kStateOpenBlockOffset, 1));
  // A reader beside this writer trusts the raw block only while the word
  // does not name the staged copy: the word is stored before the move.
  order_mapped_stores();
  test_hook::pass(test_hook::Point::SealWordNamesCopy);
  KV_TRY(finish_seal(offset, staged, block_len));
  if (!raw_copy.empty()) cache_sealed_block(seal_cache, offset, std::move(raw_copy));
  return {};
}

void DataSegment::cache_sealed_block(const SealCache& seal_cache, std::uint64_t offset,
                                     PooledBytes raw) {
  // The block is sealed whatever happens here: a cache without room for
  // its entry only leaves the first read to decode it.
  try {
    seal_cache.cache->insert(BlockKey{seal_cache.cache_id, file_offset_, offset},
                             make_decoded_block(std::move(raw)));
  } catch (const std::bad_alloc&) {
  }
}

std::uint64_t DataSegment::staged_seal_offset(std::uint64_t offset, std::uint64_t raw_len,
                                              std::uint64_t compressed_len) {
  return offset + BlockHeader::kSize + std::max(raw_len, compressed_len);
}

Status DataSegment::finish_seal(std::uint64_t offset, std::uint64_t staged,
                                std::uint64_t block_len) {
  const std::uint64_t target = data_start_ + offset;
  const std::uint64_t copy = data_start_ + staged;
  KV_TRY(view_range(target, block_len));
  KV_TRY(view_range(copy, block_len));
  // The staged copy lies wholly past the raw block, so the two never overlap.
  const DataBlocks engine = blocks();
  const std::uint64_t half = block_len / 2;
  KV_TRY(engine.move_bytes(target, copy, half));
  if (!read_only_) test_hook::pass(test_hook::Point::SealCopyHalfMoved);
  KV_TRY(engine.move_bytes(target + half, copy + half, block_len - half));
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
  // Sealed blocks are never written again.
  file_.write_back_before(data_start_ + state_.used);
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
  seal_ahead_.reset();
  // Past the write end lie only the zero or stale bytes of the room kept
  // for growth: a closed segment gives their disk space back (the length,
  // which opening relies on, stays). The first write past the write end
  // reserves the space again (view_range). Losing the space is only a cost,
  // so a failure is logged. Only the folder's writer knows where the write
  // end is, and only its descriptor is writable: a read-only opener's write
  // end is the one it saw, and the writer may have written past it.
  if (file_.file().is_open() && file_.file().writable()) {
    if (Status released = file_.release_room_after(data_start_ + state_.used); !released) {
      log::warn(kLogTarget, "[close] {}: releasing unused space failed: {}", path_.string(),
                released.error().to_string());
    }
  }
  file_ = MappedFile();
  return {};
}

}  // namespace kelvaran
