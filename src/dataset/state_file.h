// The dataset state file `state`: cumulative statistics of the data segments
// below a watermark, the dataset's timestamp range, the invalid-record total
// and the retention floor. The segment set and the index feed it through the
// observer interfaces of segment/stats.h and index/range_observer.h while a write runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "index/range_observer.h"
#include "segment/stats.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/file.h"
#include "util/mmap.h"

namespace kelvaran {

// Owned by its Dataset and only called with the dataset's mutex held; it has
// no locking of its own. A writable handle owns the file and its writable
// mapping until close() or destruction; every change is written through and
// flushed at once. A read-only handle holds the values in memory only and
// never writes. Move-only.
class DatasetStateFile final : public SegmentStatsObserver, public IndexRangeObserver {
 public:
  static constexpr std::array<std::uint8_t, 4> kMagic = {'D', 'S', 'S', 'F'};
  static constexpr std::uint32_t kVersion = 2;
  static constexpr std::uint32_t kVersion1 = 1;  // read and upgraded, never written
  static constexpr const char* kFileName = "state";

  // Image layout, little-endian.
  static constexpr std::size_t kMagicOffset = 0;
  static constexpr std::size_t kVersionOffset = 4;              // u32
  static constexpr std::size_t kWatermarkOffset = 8;            // u64
  static constexpr std::size_t kMinTimestampOffset = 16;        // i64
  static constexpr std::size_t kMaxTimestampOffset = 24;        // i64
  static constexpr std::size_t kRecordCountOffset = 32;         // u64
  static constexpr std::size_t kDataSizeOffset = 40;            // u64
  static constexpr std::size_t kUncompressedSizeOffset = 48;    // u64
  static constexpr std::size_t kInvalidRecordCountOffset = 56;  // u64
  static constexpr std::size_t kRetentionFloorOffset = 64;      // i64, version 2 only
  static constexpr std::size_t kImageSizeV1 = 64;
  static constexpr std::size_t kImageSize = 72;

  static constexpr std::int64_t kNoRetentionFloor = std::numeric_limits<std::int64_t>::max();

  // The eight statistics values; the defaults are those of a new file.
  struct Values {
    std::uint64_t stats_watermark = 0;
    std::int64_t min_timestamp = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_timestamp = std::numeric_limits<std::int64_t>::min();
    std::uint64_t total_record_count = 0;
    std::uint64_t total_data_size = 0;
    std::uint64_t total_uncompressed_size = 0;
    std::uint64_t total_invalid_record_count = 0;
    std::int64_t retention_floor = kNoRetentionFloor;  // the largest i64: none

    bool operator==(const Values&) const = default;
  };

  using Image = std::array<std::uint8_t, kImageSize>;

  // Writable open of `dataset_dir`/state: creates a missing file, upgrades a
  // version 1 file, and replaces a file whose content is unusable (size,
  // magic, version) after a warning. I/O failures are returned, never taken
  // for an unusable file, so a live file is not replaced because it could not
  // be read.
  static Result<DatasetStateFile> open(const Path& dataset_dir);
  // Read-only open: a missing file reads as the new-file values; unusable
  // content is an error. Nothing is ever written.
  static Result<DatasetStateFile> open_read_only(const Path& dataset_dir);

  DatasetStateFile(DatasetStateFile&& other) noexcept;
  DatasetStateFile& operator=(DatasetStateFile&& other) noexcept;
  DatasetStateFile(const DatasetStateFile&) = delete;
  DatasetStateFile& operator=(const DatasetStateFile&) = delete;
  // Writes pending values and flushes; a failure is logged, not reported.
  ~DatasetStateFile() override;

  // The version 2 image of `values`.
  static Image encode_image(const Values& values);
  // The values in `bytes` (magic and version are the caller's checks). A
  // version 1 image has no retention floor: it reads as none.
  static Result<Values> decode_image(ByteSpan bytes, bool version1);

  // Writes the current image into the view, without flushing.
  Status write_image();
  // Makes the file hold the current values: nothing when clean; read-only:
  // only marked clean; otherwise the image is written and flushed.
  Status flush();
  // Writes pending values, then releases the file and its view. The values
  // stay readable; later changes fail with the not-mapped error.
  Status close();

  // SegmentStatsObserver
  std::uint64_t stats_watermark() const override { return values_.stats_watermark; }
  Status add_segment_stats(std::uint64_t new_watermark,
                           std::span<const SegmentStats> segments) override;
  // IndexRangeObserver; nullopt stores (largest i64, smallest i64).
  Status set_timestamp_range(std::optional<std::pair<std::int64_t, std::int64_t>> range) override;

  // Nothing when both equal the stored pair.
  Status set_min_max(std::int64_t min, std::int64_t max);
  Status increment_invalid_record_count();
  // Removes a deleted segment's counters from the totals, each floored at 0.
  Status subtract_segment_stats(const SegmentStats& segment);
  // Raises the floor to `threshold` (never lowers it) and returns the floor
  // in effect. InvalidData on a read-only handle.
  Result<std::int64_t> advance_retention_floor(std::int64_t threshold);

  const Values& values() const { return values_; }
  std::int64_t retention_floor() const { return values_.retention_floor; }
  const Path& path() const { return path_; }
  bool is_read_only() const { return read_only_; }
  bool is_clean() const { return clean_; }
  bool is_mapped() const { return file_.mapped(); }

 private:
  DatasetStateFile(Path path, Values values, MappedFile file, bool read_only)
      : path_(std::move(path)), values_(values), file_(std::move(file)), read_only_(read_only) {}

  static Result<DatasetStateFile> open_existing(const Path& path);
  static Result<DatasetStateFile> create(const Path& dataset_dir, const Path& path);

  // Called after the values changed: writes them through unless read-only.
  Status persist();
  // Writes the image and flushes it; the caller has checked the view.
  Status write_and_flush();

  Path path_;
  Values values_;
  // Empty (unmapped, no descriptor) when read-only and after close.
  MappedFile file_;
  bool read_only_ = false;
  // The file holds values_.
  bool clean_ = true;
};

static_assert(DatasetStateFile::kRetentionFloorOffset == DatasetStateFile::kImageSizeV1);
static_assert(DatasetStateFile::kRetentionFloorOffset + sizeof(std::int64_t) ==
              DatasetStateFile::kImageSize);
static_assert(DatasetStateFile::kInvalidRecordCountOffset + sizeof(std::uint64_t) ==
              DatasetStateFile::kImageSizeV1);

}  // namespace kelvaran
