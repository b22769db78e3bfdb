/*
 * Keeps a dataset's running statistics in a small fixed-layout file mapped into memory: record and
 * size totals, timestamp range, stats watermark and retention floor. The values live in the
 * handle, and the mutators edit them and then call persist, which re-encodes the whole image over
 * the mapping and flushes it. clean_ records whether the mapped image matches the values, so
 * flush, close, move-assignment and the destructor write only when it is false. open creates an
 * absent file, upgrades a version 1 image in place and recreates a file whose content is unusable.
 * open_read_only decodes a copy without mapping, after which persist, flush and close do nothing
 * and advance_retention_floor fails.
 */
#include "dataset/state_file.h"

#include <algorithm>
#include <cstring>

#include "util/byte_reader.h"
#include "util/checked.h"
#include "util/fault.h"
#include "util/log.h"
#include "util/test_hook.h"

namespace kelvaran {

namespace {

constexpr const char* kLogTarget = "kelvaran::dataset_state";

std::unexpected<Error> not_mapped() {
  return fail(ErrorKind::Mmap, "dataset state file is not mapped");
}

std::unexpected<Error> invalid_size() { return fail_invalid("invalid dataset state file size"); }

// Only the two exact image sizes pass. Any other length is refused before the bytes are read as an
// image.
bool valid_length(std::uint64_t len) {
  return len == DatasetStateFile::kImageSizeV1 || len == DatasetStateFile::kImageSize;
}

// Magic and version of a whole image of `len` bytes (already a valid length);
// returns whether it is read as version 1. The size must fit the version: a
// version 2 image cut to 64 bytes has lost its retention floor, and reading
// it as version 1 would drop the floor without a word.
Result<bool> check_magic_and_version(ByteSpan bytes, std::uint64_t len) {
  const ByteReader r(bytes, "dataset state file");
  KV_ASSIGN(const ByteSpan magic,
            r.span(DatasetStateFile::kMagicOffset, DatasetStateFile::kMagic.size()));
  if (!std::equal(DatasetStateFile::kMagic.begin(), DatasetStateFile::kMagic.end(),
                  magic.begin())) {
    return fail(Error::invalid_magic());
  }
  KV_ASSIGN(const std::uint32_t version, r.u32(DatasetStateFile::kVersionOffset));
  if (version != DatasetStateFile::kVersion1 && version != DatasetStateFile::kVersion) {
    return fail_invalid("unsupported dataset state version {}", version);
  }
  if (version == DatasetStateFile::kVersion && len != DatasetStateFile::kImageSize) {
    return invalid_size();
  }
  return version == DatasetStateFile::kVersion1;
}

}  // namespace

// The image is always encoded as the current version with every field, floor included, so a
// version 1 file becomes version 2 on its first write.
DatasetStateFile::Image DatasetStateFile::encode_image(const Values& v) {
  Image img{};
  std::uint8_t* p = img.data();
  std::memcpy(p + kMagicOffset, kMagic.data(), kMagic.size());
  store_le<std::uint32_t>(p + kVersionOffset, kVersion);
  store_le<std::uint64_t>(p + kWatermarkOffset, v.stats_watermark);
  store_le<std::int64_t>(p + kMinTimestampOffset, v.min_timestamp);
  store_le<std::int64_t>(p + kMaxTimestampOffset, v.max_timestamp);
  store_le<std::uint64_t>(p + kRecordCountOffset, v.total_record_count);
  store_le<std::uint64_t>(p + kDataSizeOffset, v.total_data_size);
  store_le<std::uint64_t>(p + kUncompressedSizeOffset, v.total_uncompressed_size);
  store_le<std::uint64_t>(p + kInvalidRecordCountOffset, v.total_invalid_record_count);
  store_le<std::int64_t>(p + kRetentionFloorOffset, v.retention_floor);
  return img;
}

Result<DatasetStateFile::Values> DatasetStateFile::decode_image(ByteSpan bytes, bool version1) {
  // Only the length is checked here; both callers check magic and version first.
  if (bytes.size() < (version1 ? kImageSizeV1 : kImageSize)) return invalid_size();
  const ByteReader r(bytes, "dataset state image");
  Values v;
  KV_ASSIGN(v.stats_watermark, r.u64(kWatermarkOffset));
  KV_ASSIGN(v.min_timestamp, r.i64(kMinTimestampOffset));
  KV_ASSIGN(v.max_timestamp, r.i64(kMaxTimestampOffset));
  KV_ASSIGN(v.total_record_count, r.u64(kRecordCountOffset));
  KV_ASSIGN(v.total_data_size, r.u64(kDataSizeOffset));
  KV_ASSIGN(v.total_uncompressed_size, r.u64(kUncompressedSizeOffset));
  KV_ASSIGN(v.total_invalid_record_count, r.u64(kInvalidRecordCountOffset));
  if (version1) {
    // A version 1 image has no floor field, so it decodes as unset rather than zero.
    // retention_threshold would take zero as a real floor.
    v.retention_floor = kNoRetentionFloor;
  } else {
    KV_ASSIGN(v.retention_floor, r.i64(kRetentionFloorOffset));
  }
  return v;
}

Result<DatasetStateFile> DatasetStateFile::open(const Path& dataset_dir) {
  Path path = dataset_dir / kFileName;
  // An absent file is created, while a failing stat is returned as an error.
  KV_ASSIGN(auto stat, stat_path(path));
  if (!stat) return create(dataset_dir, path);

  auto existing = open_existing(path);
  if (existing) return existing;
  // Only unusable content is replaced. An I/O failure says nothing about the
  // content, and replacing the file then would throw away live statistics.
  if (existing.error().kind() == ErrorKind::Io) return fail(std::move(existing).error());
  log::warn(kLogTarget, "[dataset-state] recreating invalid state file {}: {}", path.string(),
            existing.error().to_string());
  (void)remove_file(path);  // the create below truncates whatever is left
  return create(dataset_dir, path);
}

Result<DatasetStateFile> DatasetStateFile::open_existing(const Path& path) {
  KV_ASSIGN(MappedFile file, MappedFile::open(path, /*writable=*/true));
  const std::uint64_t len = file.size();
  if (!valid_length(len)) return invalid_size();
  // A 64-byte version 1 file is grown to the full size so the mapping can hold the version 2 image
  // written below. len keeps the original length, so a 64-byte file whose header says version 2 is
  // still refused and open recreates it.
  const bool upgrade = len == kImageSizeV1;
  if (upgrade) KV_TRY(file.grow(kImageSize));
  KV_ASSIGN(bool version1, check_magic_and_version(file.view().bytes(), len));
  KV_ASSIGN(Values values, decode_image(file.view().bytes(), version1));

  DatasetStateFile state(path, values, std::move(file), /*read_only=*/false);
  // The upgrade is made durable at once by writing the version 2 image, with its unset floor, and
  // flushing it.
  if (upgrade || version1) KV_TRY(state.write_and_flush());
  return state;
}

Result<DatasetStateFile> DatasetStateFile::create(const Path& dataset_dir, const Path& path) {
  KV_TRY(create_dir_all(dataset_dir));
  {
    // The scope closes the plain handle before the file is mapped. set_len gives the mapping room
    // for the full image.
    KV_ASSIGN(File f, File::open(path, OpenMode::CreateTruncate));
    test_hook::pass(test_hook::Point::StateFileCreated);
    KV_TRY(f.set_len(kImageSize));
  }
  KV_ASSIGN(MappedFile file, MappedFile::open(path, /*writable=*/true));
  DatasetStateFile state(path, Values{}, std::move(file), /*read_only=*/false);
  // The defaults are encoded and flushed before the directory is synced, so the new entry is made
  // durable after it holds a valid image.
  KV_TRY(state.write_and_flush());
  KV_TRY(sync_dir(path.parent_path()));
  return state;
}

Result<DatasetStateFile> DatasetStateFile::open_read_only(const Path& dataset_dir) {
  Path path = dataset_dir / kFileName;
  KV_ASSIGN(auto stat, stat_path(path));
  // A missing file reads as default values with no mapping, and because the handle is read-only
  // nothing is ever written there.
  if (!stat) return DatasetStateFile(std::move(path), Values{}, MappedFile(), true);

  // Never more than one image is read: whatever sits at the path, however
  // large, costs 72 bytes of memory before its size is refused.
  KV_ASSIGN(FilePrefix prefix, read_file_prefix(path, kImageSize));
  Bytes& bytes = prefix.bytes;
  // A file that changed length between the two calls is refused as well.
  if (!valid_length(prefix.file_len) || bytes.size() != prefix.file_len) return invalid_size();
  KV_ASSIGN(bool version1, check_magic_and_version(bytes, bytes.size()));
  KV_ASSIGN(Values values, decode_image(bytes, version1));
  return DatasetStateFile(std::move(path), values, MappedFile(), true);
}

// The moved-from handle is marked clean, so its destructor writes nothing and the pending write
// travels with the mapping.
DatasetStateFile::DatasetStateFile(DatasetStateFile&& other) noexcept
    : path_(std::move(other.path_)),
      values_(other.values_),
      file_(std::move(other.file_)),
      read_only_(other.read_only_),
      clean_(std::exchange(other.clean_, true)) {}

DatasetStateFile& DatasetStateFile::operator=(DatasetStateFile&& other) noexcept {
  if (this != &other) {
    // The handle being replaced gets the same last write as on destruction.
    DatasetStateFile dropped(std::move(*this));
    path_ = std::move(other.path_);
    values_ = other.values_;
    file_ = std::move(other.file_);
    read_only_ = other.read_only_;
    clean_ = std::exchange(other.clean_, true);
  }
  return *this;
}

DatasetStateFile::~DatasetStateFile() {
  // Read-only and clean handles write nothing. A failure here can only be logged, because a
  // destructor cannot return it.
  if (read_only_ || clean_) return;
  Status s = file_.mapped() ? write_and_flush() : Status(not_mapped());
  if (!s) {
    log::error(kLogTarget, "[dataset-state] failed to flush state file {} on drop: {}",
               path_.string(), s.error().to_string());
  }
}

Status DatasetStateFile::write_image() {
  if (!file_.mapped()) return not_mapped();
  const MutByteSpan view = file_.view().mutable_bytes();
  // The view is the whole file, which this handle sized itself.
  if (view.size() < kImageSize) internal_fault("dataset state view smaller than its image");
  const Image img = encode_image(values_);
  std::memcpy(view.data(), img.data(), img.size());
  return {};
}

Status DatasetStateFile::write_and_flush() {
  KV_TRY(write_image());
  KV_TRY(file_.flush());
  // clean_ is set only after the flush succeeds. A failed write therefore leaves the handle dirty,
  // and a later flush, close or the destructor tries again.
  clean_ = true;
  return {};
}

Status DatasetStateFile::persist() {
  // Clearing clean_ first means a failing write leaves the handle dirty for a retry.
  clean_ = false;
  if (read_only_) {
    clean_ = true;
    return {};
  }
  if (!file_.mapped()) return not_mapped();
  return write_and_flush();
}

Status DatasetStateFile::flush() {
  if (read_only_) {
    clean_ = true;
    return {};
  }
  if (clean_) return {};
  if (!file_.mapped()) return not_mapped();
  return write_and_flush();
}

Status DatasetStateFile::close() {
  if (read_only_) {
    clean_ = true;
  } else if (!clean_) {
    if (!file_.mapped()) return not_mapped();
    KV_TRY(write_and_flush());
  }
  // Dropping the mapping ends writing: a later persist or flush fails as not mapped.
  file_ = MappedFile();
  return {};
}

Status DatasetStateFile::add_segment_stats(std::uint64_t new_watermark,
                                           std::span<const SegmentStats> segments) {
  // Nothing is written when there are no segments and the watermark would not move forward.
  // Example: watermark 10, no segments and new_watermark 8 returns unchanged; with segments, the
  // watermark is set even if it goes down.
  if (segments.empty() && new_watermark <= values_.stats_watermark) return {};
  for (const SegmentStats& s : segments) {
    // Totals saturate instead of wrapping.
    values_.total_record_count = saturating_add(values_.total_record_count, s.record_count);
    values_.total_data_size = saturating_add(values_.total_data_size, s.data_size);
    values_.total_uncompressed_size =
        saturating_add(values_.total_uncompressed_size, s.uncompressed_size);
    values_.total_invalid_record_count =
        saturating_add(values_.total_invalid_record_count, s.invalid_record_count);
  }
  values_.stats_watermark = new_watermark;
  return persist();
}

Status DatasetStateFile::set_timestamp_range(
    std::optional<std::pair<std::int64_t, std::int64_t>> range) {
  if (!range) {
    // No range is stored as min i64::MAX and max i64::MIN, an empty interval.
    return set_min_max(std::numeric_limits<std::int64_t>::max(),
                       std::numeric_limits<std::int64_t>::min());
  }
  return set_min_max(range->first, range->second);
}

Status DatasetStateFile::set_min_max(std::int64_t min, std::int64_t max) {
  // Unchanged values skip the write.
  if (min == values_.min_timestamp && max == values_.max_timestamp) return {};
  values_.min_timestamp = min;
  values_.max_timestamp = max;
  return persist();
}

Status DatasetStateFile::increment_invalid_record_count() {
  values_.total_invalid_record_count =
      saturating_add<std::uint64_t>(values_.total_invalid_record_count, 1);
  return persist();
}

Status DatasetStateFile::subtract_segment_stats(const SegmentStats& s) {
  // Each total saturates at zero, so subtracting more than was counted leaves 0 rather than
  // wrapping.
  values_.total_record_count = saturating_sub(values_.total_record_count, s.record_count);
  values_.total_data_size = saturating_sub(values_.total_data_size, s.data_size);
  values_.total_uncompressed_size =
      saturating_sub(values_.total_uncompressed_size, s.uncompressed_size);
  values_.total_invalid_record_count =
      saturating_sub(values_.total_invalid_record_count, s.invalid_record_count);
  return persist();
}

Result<std::int64_t> DatasetStateFile::advance_retention_floor(std::int64_t threshold) {
  // Unlike the other mutators, a read-only handle refuses here with an error instead of doing
  // nothing.
  if (read_only_) return fail_invalid("read-only dataset state cannot advance retention floor");
  // An unset threshold leaves the floor as it is and returns it.
  if (threshold == kNoRetentionFloor) return values_.retention_floor;
  const std::int64_t current = values_.retention_floor;
  // The floor only rises. Example: floor 500 with threshold 400 stays 500, threshold 600 raises it
  // to 600, and an unset floor takes the threshold.
  const std::int64_t floor =
      (current == kNoRetentionFloor || current < threshold) ? threshold : current;
  if (floor != current) {
    values_.retention_floor = floor;
    KV_TRY(persist());
  }
  return floor;
}

}  // namespace kelvaran
