// One data segment file: a memory-mapped file in a dataset's data/ folder
// holding records in blocks.
//
// File layout: the common header (file type 2, 124 bytes as this version
// writes it, src/header.h), then blocks back to back from the data start (the
// header length) up to the write end. Each block is a 16-byte BlockHeader and
// its payload. At most one block is open (flags 0, raw, still taking
// records), and it is always the last one. Beyond the write end the bytes are
// zero in a fresh file or stale after a seal.
//
// The header's nine state words (segment/data_state.h) are mirrored by the
// segment's DataSegmentState and written back after every change, at the
// state area found once when the file is mapped (create, open, reopen); a
// write does not parse the header again.
//
// Ownership and locking: a DataSegment owns its file and writable mapping;
// the segment set owns the segments, and every call runs under the owning
// dataset's mutex, so the segment has no lock of its own. Decoded blocks it
// hands to the block cache are immutable and shared. Move-only.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "block.h"
#include "block_engine.h"
#include "cache.h"
#include "codec.h"
#include "dirty_tracker.h"
#include "file_options.h"
#include "header.h"
#include "record_location.h"
#include "seal_ahead.h"
#include "segment/data_state.h"
#include "segment/record.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/file.h"
#include "util/mmap.h"

namespace kelvaran {

// Start offsets name files and travel as i64 elsewhere.
inline constexpr std::uint64_t kMaxSegmentFileOffset = std::uint64_t{1} << 63;

// A data segment is sized and coded like every segment file.
using DataSegmentOptions = SegmentFileOptions;
// The blocks of a data segment: records padded to 4, keyed by timestamp.
using DataBlocks = BlockEngine<DataRecordFraming>;

// Where a data segment's seal leaves the raw payload of the block it sealed,
// when it has it at hand (the copies it compressed ahead from): the store's
// block cache, keyed by the dataset's id there, as a read of the block would
// leave it. A null cache leaves nothing.
struct SealCache {
  BlockCache* cache = nullptr;
  std::uint64_t cache_id = 0;
};

class DataSegment {
 public:
  // Creates a new segment file of `options.initial_size` bytes with a fresh
  // header, flushed at once. An existing file at `path` is refused (Io),
  // never truncated; a file left half-made by a failure here is removed
  // again.
  static Result<DataSegment> create(const Path& path, std::uint64_t file_offset,
                                    const DataSegmentOptions& options);
  // Opens an existing file. `file_offset` comes from the file name and the
  // maximum size from `options` (the dataset), not from the header; the
  // compression settings of the header stand.
  //
  // `read_only`: for a reader beside the folder's writer, which keeps
  // writing the file. The file is mapped copy-on-write
  // (MappedFile::open_private), so what opening settles (a record add or a
  // seal cut short, as a writer caught in the middle also shows it) is
  // settled in this process only, and the file's bytes and allocation are
  // never changed: no state write, no reserve, no room given back.
  static Result<DataSegment> open(const Path& path, std::uint64_t file_offset,
                                  const DataSegmentOptions& options, bool read_only = false);

  DataSegment(DataSegment&&) noexcept = default;
  // Assigning over a live segment would drop its view unflushed.
  DataSegment& operator=(DataSegment&&) = delete;
  DataSegment(const DataSegment&) = delete;
  DataSegment& operator=(const DataSegment&) = delete;
  // Flushes the view when present; a failure is logged, not reported.
  ~DataSegment();

  // Maps the file again when the view is absent (after a failed growth),
  // reloading every counter from the header; sets the writable flag.
  Status reopen();

  // Appends a record; returns (block offset from the data start, in-block
  // position). SegmentFull when the file has no room (nothing is grown here
  // except while sealing a block whose compressed form does not fit).
  // `now` becomes the last access once the record counts: a caller that
  // stamps its own last access too reads the clock once for both.
  Result<RecordLocation> write_record(std::int64_t timestamp, ByteSpan data,
                                      std::uint8_t compress_level, const SealCache& seal_cache = {},
                                      MonoTime now = mono_coarse_now());
  // Compresses the open block in place; nothing when none is open.
  Status seal_pending_block(std::uint8_t compress_level, const SealCache& seal_cache = {});
  // Doubles the file, capped at max_file_size; never shrinks it.
  Status grow();
  // Below max_file_size, so that grow() has room to give.
  bool can_grow() const { return file_size_ < max_file_size_; }
  Status increment_invalid_record_count();
  // Replaces the notifier; unflushed changes not yet announced are announced.
  void set_dirty_notifier(DirtyNotifier notifier);
  void clear_dirty_notifier();

  // Flushes a changed segment (the view's pages, then the file; without a
  // view the file all the same: MappedFile::flush_file), then marks it clean
  // and refreshes last access. A failure is Io and leaves it changed.
  Status flush();
  // Flushes (failure returned, nothing released), then releases the view and
  // the file. The object then behaves like a segment without a view.
  Status close();

  // ---- Reads (data_read.cpp). `location` is relative to the data start. ----
  Result<Record> read_record(std::uint64_t cache_id, RecordLocation location,
                             BlockCache* cache) const;
  Result<std::uint32_t> read_length(std::uint64_t cache_id, RecordLocation location,
                                    BlockCache* cache) const;
  // As above, also consulting and refreshing the caller's hot-block slot.
  Result<Record> read_record_with_hot_block(std::uint64_t cache_id, RecordLocation location,
                                            BlockCache* cache, HotBlock& hot) const;
  Result<std::uint32_t> read_length_with_hot_block(std::uint64_t cache_id, RecordLocation location,
                                                   BlockCache* cache, HotBlock& hot) const;
  // The record's data copied once into what `sink` gives, through the
  // caller's hot-block slot when `hot` is not null.
  Status read_record_into(std::uint64_t cache_id, RecordLocation location, BlockCache* cache,
                          HotBlock* hot, RecordSink sink) const;

  // Where a sealed block's stored payload lies (left empty unless
  // `with_payload`), for a decode on another thread, with the decode limit
  // a read applies and the offset of the block that follows it: the stretch
  // of the file, read through a second descriptor that the decode owns, or,
  // when none could be made (no descriptor left), a copy out of the mapping.
  // Nothing for the open block, a raw block, one that does not read, or a
  // read-only segment (whose blocks are only read between two looks at the
  // writer's words).
  struct SealedBlock {
    StoredBlock stored;
    std::uint64_t max_raw = 0;
    std::uint64_t next_offset = 0;
  };
  std::optional<SealedBlock> sealed_block(std::uint64_t block_offset, bool with_payload) const;

  // ---- In-place changes of the open block's last record (data_read.cpp). ----
  // Rewrites its data, keeping its timestamp.
  Status correction_write(std::uint64_t block_offset, std::uint16_t in_block, ByteSpan data);
  // Extends its data; returns the previous data length.
  Result<std::uint32_t> append_to_record(std::uint64_t block_offset, std::uint16_t in_block,
                                         ByteSpan extra);

  // ---- Accessors. ----
  const Path& path() const { return path_; }
  std::uint64_t file_offset() const { return file_offset_; }
  // A dataset-wide record location as this segment's own.
  RecordLocation local(RecordLocation global) const {
    return {global.block_offset - file_offset_, global.in_block};
  }
  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t max_file_size() const { return max_file_size_; }
  std::uint64_t data_start() const { return data_start_; }
  // Bytes of the data area in use: write end minus data start.
  std::uint64_t used() const { return state_.used; }
  std::uint64_t record_count() const { return state_.record_count; }
  std::uint64_t raw_bytes() const { return state_.raw_bytes; }
  std::int64_t min_timestamp() const { return state_.min_timestamp; }
  std::int64_t max_timestamp() const { return state_.max_timestamp; }
  std::uint64_t invalid_count() const { return state_.invalid_count; }
  std::uint64_t creation_time() const { return creation_time_; }
  CompressType compress_type() const { return compress_type_; }
  std::optional<std::uint64_t> open_block() const { return state_.open_block; }
  std::uint64_t open_block_payload() const { return state_.open_payload; }
  std::uint64_t open_block_count() const { return state_.open_count; }
  // What the header's state words hold (or will once written back).
  const DataSegmentState& state() const { return state_; }
  MonoTime last_access() const { return last_access_; }
  bool has_view() const { return file_.mapped(); }
  bool writable() const { return writable_; }
  // The segment set clears it when it rolls over past this segment.
  void set_writable(bool writable) { writable_ = writable; }
  bool is_clean() const { return dirty_.is_clean(); }
  bool is_notified() const { return dirty_.is_notified(); }

 private:
  friend class DataSegmentTestPeer;
  struct BlockView;
  struct LastRecord;
  struct LastRecordTexts;
  struct FoundOpenBlock;

  // What a reader beside the folder's writer sees of the writer's progress:
  // the state words it publishes after every change.
  struct WriterMark {
    std::uint64_t write_end = 0;   // absolute, as the word holds it
    std::uint64_t open_block = 0;  // from the data start; all ones when none
    friend bool operator==(const WriterMark&, const WriterMark&) = default;
  };

  DataSegment(Path path, std::uint64_t file_offset, std::uint64_t max_file_size, bool read_only);
  // The file mapped as this segment maps it: shared and writable, or
  // copy-on-write when read-only.
  Result<MappedFile> map_file() const;

  // Takes `file` as the segment's mapping and loads every counter from its
  // header, then restores the open block. Leaves no view on failure.
  Status adopt(MappedFile file, const FileHeader& header);
  // ---- Recovery at open (data_recovery.cpp): the cases of docs/design.md. ----
  // Checks the open block the words name against its header and settles
  // what a kill cut short (D2..D9); InvalidData for anything else.
  // `write_end_word` is state word 2 as stored.
  Status restore_pending_block(std::uint64_t write_end_word);
  bool is_d3_record_add_cut_before_words(const FoundOpenBlock& found) const;
  Status settle_d3_record_add_cut_before_words(FoundOpenBlock& found);
  void settle_d4_record_add_cut_before_statistics(const FoundOpenBlock& found);
  bool is_d5_rewrite_cut_before_block_header(const FoundOpenBlock& found) const;
  Status settle_d5_rewrite_cut_before_block_header(FoundOpenBlock& found);
  // D6: where the rewritten last record lies, when the block is in that state.
  std::optional<std::uint64_t> d6_rewritten_record(const FoundOpenBlock& found) const;
  void settle_d6_rewrite_cut_before_words(const FoundOpenBlock& found, std::uint64_t rewritten_at);
  // The open-block words and the head words, once D4 or D6 settled them.
  Status publish_settled_open_block(std::uint64_t header_end);
  // Counts the records that tile [from, to) of the view (absolute offsets)
  // into the statistics; false, nothing counted, when they do not.
  bool count_records_between(std::uint64_t from, std::uint64_t to);
  // The open-block word names a sealed block: a seal was cut short. Moves
  // the staged copy (D7) or settles a block sealed in place (D8) when it
  // decodes to the raw size the words give; InvalidData otherwise.
  Status finish_interrupted_seal(const FoundOpenBlock& found);
  Status settle_d7_seal_cut_after_staging(std::uint64_t offset, std::uint64_t staged,
                                          std::uint64_t block_len);
  Status settle_d8_sealed_in_place(std::uint64_t named, std::uint64_t block_len);
  // D9: an odd correction count in the open block's header at `position`
  // (absolute) was left by a kill mid-correction and is made even.
  Status settle_d9_correction_count_left_odd(std::uint64_t position);
  // Where the sealed form of the open block at `offset` is staged: just past
  // the larger of its raw and compressed forms.
  static std::uint64_t staged_seal_offset(std::uint64_t offset, std::uint64_t raw_len,
                                          std::uint64_t compressed_len);
  // Moves the staged sealed block over the raw one at `offset` and writes
  // the state: the write end first, then the cleared open-block words.
  Status finish_seal(std::uint64_t offset, std::uint64_t staged, std::uint64_t block_len);

  // The block engine over the view, which must be present.
  DataBlocks blocks() { return DataBlocks(file_.view().mutable_bytes(), "data segment"); }
  // The open block where the words place it in the file.
  OpenBlock open_block_in_file() const {
    return OpenBlock{.at = data_start_ + state_.open_block.value_or(0),
                     .payload = state_.open_payload,
                     .count = state_.open_count};
  }

  std::uint64_t room() const { return file_size_ > data_start_ ? file_size_ - data_start_ : 0; }
  // The writable bytes [offset, offset + len) of the view; InvalidData when
  // they lie outside it, Mmap when there is no view.
  Result<MutByteSpan> view_range(std::uint64_t offset, std::uint64_t len);

  Result<RecordLocation> write_single_record_block(std::int64_t timestamp, ByteSpan data,
                                                   std::uint64_t size, std::uint8_t compress_level,
                                                   const SealCache& seal_cache, MonoTime now);
  Result<RecordLocation> add_to_pending_block(std::int64_t timestamp, ByteSpan data,
                                              std::uint64_t size, std::uint8_t compress_level,
                                              MonoTime now);
  Result<RecordLocation> start_pending_block(std::int64_t timestamp, ByteSpan data,
                                             std::uint64_t size, MonoTime now);
  // Leaves the raw payload of the block just sealed at `offset` in the cache.
  void cache_sealed_block(const SealCache& seal_cache, std::uint64_t offset, PooledBytes raw);
  void count_new_record(std::int64_t timestamp, std::uint64_t data_len, MonoTime now);
  // Writes state words first_word .. first_word + count - 1 from `state_` at
  // the resolved state area; InvalidData, with nothing written, when they do
  // not fit the view.
  Status write_state_run(std::size_t first_word, std::size_t count);
  // The state area in the writable view, whose nine words were checked
  // against it when the file was mapped; null for a read-only segment and
  // without a writable view.
  std::uint8_t* writable_state_area() const {
    if (read_only_) return nullptr;
    std::uint8_t* const view = file_.view().mutable_data();
    return view != nullptr ? view + state_at_ : nullptr;
  }
  // The statistics words, then the dirty mark.
  Status persist_stats();
  // The open-block words, then the statistics.
  Status persist_pending_state();

  // The last record of the open block, which must be the segment's last
  // block, at (`block_offset`, `in_block`): found and checked for an
  // in-place change; each refusal carries the caller's text.
  Result<LastRecord> find_open_last_record(std::uint64_t block_offset, std::uint16_t in_block,
                                           const LastRecordTexts& texts) const;
  // A read-only segment's look at the words its writer publishes, and
  // whether a read taken between two looks can be trusted (data_read.cpp).
  std::optional<WriterMark> writer_mark() const;
  // The correction count in the header of the block at `block_offset`
  // (block.h), read from the file as writer_mark() reads its words;
  // kNoCorrectionCount when the file does not hold it.
  static constexpr std::int64_t kNoCorrectionCount = -1;
  std::int64_t correction_count(std::uint64_t block_offset) const;
  // A read-only read that found the count `count` odd: waits for the
  // writer to end the correction. Succeeds when the count stayed `count`
  // on every look (the writer was stopped for good in the middle of it, as
  // a kill stops it); an error to read again when it moved.
  Status wait_out_correction(std::uint64_t block_offset, std::uint32_t count) const;
  std::optional<std::uint64_t> steady_below(const WriterMark& mark) const;
  bool read_was_steady(std::uint64_t block_offset, const std::optional<WriterMark>& before,
                       const std::optional<WriterMark>& after) const;
  // Locates and validates the block at `block_offset` for a read.
  Result<BlockView> read_block(std::uint64_t block_offset) const;
  template <class Extract>
  auto read_via(std::uint64_t cache_id, RecordLocation location, BlockCache* cache, HotBlock* hot,
                Extract extract) const -> decltype(extract(ByteSpan(), true));

  Path path_;
  // The file and its writable view; the view is absent after a failed growth
  // (until reopen) and after close.
  MappedFile file_;
  DataSegmentState state_;
  DirtyTracker dirty_;
  MonoTime last_access_;
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_size_ = 0;
  std::uint64_t max_file_size_ = 0;
  std::uint64_t data_start_ = kDataHeaderLen;
  // Absolute offset of the header's state area, checked against the header
  // when the file was mapped; relative to the file, so growth keeps it.
  std::uint64_t state_at_ = kStateAreaOffset;
  std::uint64_t creation_time_ = 0;
  bool writable_ = true;
  // Opened read-only (open): set once, for the segment's life.
  bool read_only_ = false;
  // Read-only: the words the counters were loaded (and settled) from. While
  // the file still holds them the writer has changed nothing since.
  WriterMark opened_mark_;
  // Read-only: a correction count found odd on every look of one read,
  // and the block it is in. Later reads that find the same count odd there
  // take it as stopped at once. Guarded, like every call, by the owning
  // dataset's mutex.
  struct StoppedCorrection {
    std::uint64_t block_offset = 0;
    std::uint32_t count = 0;
  };
  mutable std::optional<StoppedCorrection> stopped_correction_;
  CompressType compress_type_ = CompressType::Zstd;
  // The open block's settled stretches compressed ahead of its seal; empty
  // whenever no block is open, and for a read-only segment.
  SealAhead seal_ahead_;
};

}  // namespace kelvaran
