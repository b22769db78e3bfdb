// One journal segment file: a run of journal records with consecutive
// sequences from the segment's base sequence (also its file name), in a file
// mapped as a whole. Header layout: journal/segment_header.h.
//
// Blocks lie back to back from byte 108, each a 16-byte BlockHeader and its
// payload:
//   flags 0  the pending block: raw, still taking records; at most one, last
//   flags 3  a sealed block: a former pending block compressed as a whole
//   flags 7  a single-record block: one record too large for a pending block
// A raw payload is a run of records, each u32 data length, u64 sequence and
// the data, with no padding. A pending payload never exceeds 262144 bytes.
//
// Opening never trusts the stored state words: it rebuilds them from the
// blocks actually present (a file cut short by a crash opens with every
// complete block and every complete record of its torn pending block) and,
// when writable, writes the result back.
//
// Ownership and locking: a JournalSegment owns its path, file and mapping;
// the journal log owns the segments and calls them only under its mutex, so
// the segment has no lock of its own. Dropping it unmaps without flushing:
// the log's flush is what makes changes durable. Move-only.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "block.h"
#include "block_engine.h"
#include "file_options.h"
#include "journal/segment_header.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/file.h"
#include "util/mmap.h"

namespace kelvaran {

// A record whose raw form (12 + data length) fits this goes into the pending
// block; a larger one gets a compressed block of its own.
inline constexpr std::uint64_t kJournalPendingCapacity = 256u << 10;
// u32 length, u64 sequence: the block engine's journal framing.
inline constexpr std::uint64_t kJournalRecordHeaderLen = JournalRecordFraming::kHeaderLen;
inline constexpr std::uint64_t kJournalMaxBlockRecords = 0xFFFF;
// The largest record data the segment takes. Change records stay far below
// it; it bounds what a damaged single-record block can make a reader decode.
inline constexpr std::uint64_t kJournalMaxRecordData = 4u << 20;

// The blocks of a journal segment: records keyed by sequence, unpadded.
using JournalBlocks = BlockEngine<JournalRecordFraming>;

class JournalSegment {
 public:
  // Creates (or truncates) the file at `path` with `options.initial_size`
  // bytes and a fresh header, flushed. `options.segment_size` is the growth
  // limit, recorded in the header with the codec.
  static Result<JournalSegment> create(const Path& path, std::uint64_t base_sequence,
                                       const SegmentFileOptions& options);
  // Open an existing file and rebuild its state from the blocks. The expected
  // base sequence comes from the file name; the growth limit is the larger of
  // `options.segment_size` and the header's, and the header's codec stands.
  // A writable open writes the rebuilt state back; a read-only one never
  // writes to the file.
  static Result<JournalSegment> open_read_write(const Path& path, std::uint64_t expected_base,
                                                const SegmentFileOptions& options);
  static Result<JournalSegment> open_read_only(const Path& path, std::uint64_t expected_base,
                                               const SegmentFileOptions& options);

  JournalSegment(JournalSegment&&) noexcept = default;
  JournalSegment& operator=(JournalSegment&&) noexcept = default;
  JournalSegment(const JournalSegment&) = delete;
  JournalSegment& operator=(const JournalSegment&) = delete;
  ~JournalSegment() = default;

  // Appends record `sequence`, which must be base sequence + record count.
  // SegmentFull when the file cannot grow enough. A failure may leave a
  // completed seal or a grown file behind but never a partial record.
  Status append(std::uint64_t sequence, ByteSpan data);
  // The data of record `sequence`; nullopt when the segment does not hold it.
  // Maps the file again first when the view is absent.
  Result<std::optional<Bytes>> read(std::uint64_t sequence);

  // The view's dirty pages, then the file's buffers (Io on failure). Nothing
  // to do without a writable view. Does not change the clean flag.
  Status flush();
  // Writes the seven state words from memory.
  Status persist_state();
  // The writable view: Mmap "journal segment is closed" without one,
  // InvalidData for a read-only segment.
  Result<MutByteSpan> check_writable();

  const Path& path() const { return path_; }
  std::uint64_t base_sequence() const { return base_sequence_; }
  std::uint64_t record_count() const { return state_.record_count; }
  // The in-memory state words; equal to the file's after every change.
  const JournalSegmentState& state() const { return state_; }
  std::uint64_t max_size() const { return max_size_; }
  std::uint8_t compress_level() const { return compress_level_; }
  std::uint8_t compress_type() const { return compress_type_; }
  bool read_only() const { return read_only_; }
  bool has_view() const { return view_.data() != nullptr; }
  bool has_writable_view() const { return has_view() && view_.writable(); }
  // No change since the journal log last flushed the segment.
  bool is_clean() const { return clean_; }
  void set_clean(bool clean) { clean_ = clean; }

 private:
  friend class JournalSegmentTestPeer;

  // One block as the recovery scan or an append found it. The file's own
  // block header is not consulted again: for a salvaged pending block it
  // may not even describe the records kept.
  struct BlockEntry {
    std::uint64_t offset = 0;       // absolute file offset of the block header
    std::uint64_t first_index = 0;  // records of the segment before this block
    std::uint32_t payload_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint16_t record_count = 0;
    std::uint16_t flags = 0;
  };
  // The last block a read decoded, with its record starts.
  struct DecodedBlock {
    std::uint64_t offset = 0;
    Bytes payload;
    std::vector<std::uint32_t> starts;
  };
  // A block's raw payload and where each of its records starts.
  struct BlockRecords {
    ByteSpan payload;
    const std::vector<std::uint32_t>* starts = nullptr;
  };

  JournalSegment(Path path, bool read_only) : path_(std::move(path)), read_only_(read_only) {}

  static Result<JournalSegment> open(const Path& path, std::uint64_t expected_base,
                                     std::uint64_t max_size, bool read_only);
  Status open_and_recover(std::uint64_t expected_base, std::uint64_t max_size);
  // ---- Recovery at open: the cases J2..J6 of docs/design.md. ----
  // Rebuilds the state from the blocks; fails only when the header's
  // compression type is what is damaged (settle_j6_sealed_block).
  Status scan_blocks();
  // Each returns where the walk goes on (the block's end, or `pos` when it
  // holds nothing); a raw block always ends the walk.
  std::uint64_t settle_raw_block(std::uint64_t pos, const BlockHeader& h);
  std::uint64_t settle_j3_pending_block_as_counted(std::uint64_t pos, const BlockHeader& h,
                                                   std::vector<std::uint32_t> starts);
  std::uint64_t settle_j4_seal_cut_before_header(std::uint64_t pos, BlockEntry sealed);
  std::uint64_t settle_j5_torn_pending_block(std::uint64_t pos, const BlockHeader& h);
  std::uint64_t take_pending_block(const BlockEntry& entry, std::vector<std::uint32_t> starts);
  // nullopt ends the walk at `pos`.
  Result<std::optional<std::uint64_t>> settle_j6_sealed_block(std::uint64_t pos,
                                                              const BlockHeader& h);
  // A writable open's part of J4: the sealed copy moved into place.
  Status finish_j4_seal_move(MutByteSpan view);
  // The sealed copy that a seal cut short left right behind the raw block
  // at `pos` (header `raw`), when it decodes to that block's records; its
  // offset is the copy's. nullopt when there is none.
  std::optional<BlockEntry> staged_seal(std::uint64_t pos, const BlockHeader& raw) const;
  // The entry for a block with header `h` at `offset` that follows the
  // blocks counted so far.
  BlockEntry next_block_entry(std::uint64_t offset, const BlockHeader& h) const;
  Status write_back();

  Status add_to_pending_block(std::uint64_t sequence, ByteSpan data);
  Status seal_pending_block();
  // Seals the pending block, forgets it and writes the state words.
  Status seal_and_forget_pending();
  Status append_single_record_block(std::uint64_t sequence, ByteSpan data);
  Status start_pending_block();
  Status expand(std::uint64_t needed);
  // Maps the file again when the view is absent (read-write unless the
  // segment is read-only), taking the file length from the file system.
  Status ensure_mapped();
  // Opens the file, drops the view, sets the length to `new_len` and maps
  // it again; the view stays absent on failure.
  Status remap_with_length(std::uint64_t new_len);

  // The pending block where the state places it; only with one.
  OpenBlock pending_in_file() const {
    return OpenBlock{.at = kJournalDataStart + state_.pending_block.value_or(0),
                     .payload = state_.pending_payload,
                     .count = state_.pending_count};
  }

  Result<BlockRecords> block_records(const BlockEntry& block);
  bool is_pending(const BlockEntry& block) const;

  Path path_;
  File file_;      // open whenever the view is present
  MmapView view_;  // the whole file; absent after a failed growth
  bool read_only_ = false;
  bool clean_ = true;
  std::uint8_t compress_level_ = 0;
  std::uint8_t compress_type_ = 0;
  std::uint64_t base_sequence_ = 0;
  std::uint64_t max_size_ = 0;
  JournalSegmentState state_;
  // Every block holding records, in file order; their counts add up to the
  // record count.
  std::vector<BlockEntry> blocks_;
  // Record starts within the pending block's payload.
  std::vector<std::uint32_t> pending_starts_;
  std::optional<DecodedBlock> decoded_;
  // A seal the recovery scan found cut short in the last block: where its
  // sealed copy lies, for a writable open to move into place.
  struct UnfinishedSeal {
    std::uint64_t copy_at = 0;
  };
  std::optional<UnfinishedSeal> unfinished_seal_;
};

}  // namespace kelvaran
