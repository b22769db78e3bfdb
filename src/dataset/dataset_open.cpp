// Creating and opening a dataset directory, and what the store installs
// afterwards (identifier, context). The storage objects are constructed
// here and nowhere else.
#include <algorithm>
#include <utility>

#include "dataset/dataset.h"
#include "dataset/segment_options.h"
#include "header.h"
#include "index/segment.h"
#include "util/clock.h"
#include "util/second_look.h"
#include "util/test_hook.h"

namespace kelvaran {

namespace {

constexpr const char* kDataDirName = "data";
constexpr const char* kIndexDirName = "index";

// Whether stat says something is there; a failure to ask counts as absent,
// as the metadata read of the meta file does.
bool path_exists(const Path& path) {
  Result<std::optional<FileStat>> st = stat_path(path);
  return st && st->has_value();
}

// The shown directory, which defaults to the one used.
const Path& shown_or(const Path& shown_dir, const Path& base_dir) {
  return shown_dir.empty() ? base_dir : shown_dir;
}

// A directory whose meta file was lost may still hold the segment files of
// an older dataset: creating over them would reuse or truncate their data.
Result<bool> holds_segment_files(const Path& base_dir) {
  KV_ASSIGN(const auto data, list_segment_files_unsigned(base_dir / kDataDirName));
  if (!data.empty()) return true;
  KV_ASSIGN(const auto index, list_segment_files_signed(base_dir / kIndexDirName));
  return !index.empty();
}

struct StorageObjects {
  SegmentSet segments;
  Index index;
  DatasetStateFile state;
};

// The one place that builds a dataset's segment set, index and state file.
Result<StorageObjects> build_storage(const Path& base_dir, const DatasetMeta& m, bool create,
                                     bool read_only) {
  const Path index_dir = base_dir / kIndexDirName;
  const DataSegmentOptions data_options = data_segment_options(m);
  const IndexOptions index_opts = index_options(m);
  auto segments = create ? SegmentSet::create(base_dir, data_options)
                         : SegmentSet::open(base_dir, data_options, read_only);
  if (!segments) return fail(std::move(segments).error());
  auto index =
      create ? Index::create(index_dir, index_opts) : Index::open(index_dir, index_opts, read_only);
  if (!index) return fail(std::move(index).error());
  auto state =
      read_only ? DatasetStateFile::open_read_only(base_dir) : DatasetStateFile::open(base_dir);
  if (!state) return fail(std::move(state).error());
  // Segments below the watermark are in the totals already: once retention
  // has removed the latest files, new ones must not start below it again,
  // or their records would never be counted.
  if (!read_only) segments->keep_new_segments_from(state->stats_watermark());
  return StorageObjects{std::move(*segments), std::move(*index), std::move(*state)};
}

// The latest written timestamp of an opened dataset: the last entry of the
// greatest closed segment holding entries (read from its file) against the
// last entry of the greatest open one; deleted and filler entries count.
std::optional<std::int64_t> latest_index_timestamp(const Index& index) {
  std::optional<std::int64_t> from_closed;
  std::optional<std::int64_t> from_open;
  bool closed_seen = false;
  bool open_seen = false;
  for (auto it = index.segments().rbegin(); it != index.segments().rend(); ++it) {
    if (closed_seen && open_seen) break;
    if (slot_count(it->second) == 0) continue;
    if (const auto* closed = std::get_if<ClosedIndexSegment>(&it->second)) {
      if (closed_seen) continue;
      closed_seen = true;
      // A failed read counts as no timestamp.
      Result<std::optional<std::int64_t>> last = IndexSegment::read_last_timestamp(closed->path);
      if (last) from_closed = *last;
    } else if (!open_seen) {
      open_seen = true;
      from_open = slot_last_timestamp(it->second);
    }
  }
  if (from_closed && from_open) return std::max(*from_closed, *from_open);
  return from_closed ? from_closed : from_open;
}

}  // namespace

Dataset::Dataset(DataSetKey key, Path base_dir, Path shown_dir, const DatasetMeta& meta,
                 Index index, SegmentSet segments, DatasetStateFile state,
                 std::optional<std::int64_t> latest)
    : key_(std::move(key)),
      base_dir_(std::move(base_dir)),
      shown_dir_(std::move(shown_dir)),
      meta_(meta),
      retention_window_(meta.retention_window),
      index_(std::move(index)),
      segments_(std::move(segments)),
      state_(std::move(state)),
      latest_written_(latest),
      last_access_(mono_now()) {}

Status DatasetHandle::check_can_create(const Path& base_dir, const Path& shown_dir) {
  const Path& shown = shown_or(shown_dir, base_dir);
  if (path_exists(base_dir / kMetaFileName)) {
    return fail(ErrorKind::AlreadyExists, "dataset already exists at {}", shown.string());
  }
  KV_ASSIGN(const bool old_segments, holds_segment_files(base_dir));
  if (old_segments) {
    return fail(ErrorKind::AlreadyExists,
                "dataset already exists at {}: segment files without a meta file", shown.string());
  }
  return {};
}

Result<DatasetHandle> DatasetHandle::create(const DataSetKey& key, const Path& base_dir,
                                            const DatasetOptions& o, const Path& shown_dir) {
  DatasetMeta m = DatasetMeta::from_options(o, 0);
  KV_TRY(validate_dataset_config(config_fields_of(m)));
  KV_TRY(check_can_create(base_dir, shown_dir));
  const Path meta_path = base_dir / kMetaFileName;
  KV_TRY(create_dir_all(base_dir / kDataDirName));
  KV_TRY(create_dir_all(base_dir / kIndexDirName));
  m.create_time = unix_millis();
  KV_TRY(m.write(meta_path));
  // Statistics left by an older dataset would count records that are gone.
  const Path state_path = base_dir / DatasetStateFile::kFileName;
  if (path_exists(state_path)) KV_TRY(remove_file(state_path));
  KV_ASSIGN(StorageObjects storage, build_storage(base_dir, m, /*create=*/true, false));
  return DatasetHandle(Dataset(key, base_dir, shown_or(shown_dir, base_dir), m,
                               std::move(storage.index), std::move(storage.segments),
                               std::move(storage.state), std::nullopt));
}

Status Dataset::reload_storage() {
  test_hook::pass(test_hook::Point::ReadTakenAgain);
  KV_ASSIGN(StorageObjects storage, build_storage(base_dir_, meta_, /*create=*/false, true));
  // Files found by path belong to this dataset only while its directory is
  // still the one it was opened from.
  KV_TRY(check_same_directory());
  const std::uint64_t cache_id = segments_.cache_id();
  segments_ = std::move(storage.segments);
  segments_.set_cache_id(cache_id);
  index_ = std::move(storage.index);
  state_ = std::move(storage.state);
  latest_written_ = latest_index_timestamp(index_);
  note_change();
  return {};
}

Result<DatasetHandle> Dataset::open(const Path& base_dir, const DataSetKey& key, bool read_only,
                                    const Path& shown_dir) {
  auto open_once = [&]() -> Result<DatasetHandle> {
    // Read-only beside a writer: the directory the files are read from, so
    // that a drop and a re-creation under the same path are told apart.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> directory;
    if (read_only) {
      KV_ASSIGN(const std::optional<FileStat> st, stat_path(base_dir));
      if (st) directory.emplace(st->device, st->inode);
    }
    const Path meta_path = base_dir / DatasetHandle::kMetaFileName;
    if (!path_exists(meta_path)) {
      return fail(ErrorKind::NotFound, "dataset meta not found at {}",
                  (shown_or(shown_dir, base_dir) / DatasetHandle::kMetaFileName).string());
    }
    KV_ASSIGN(const DatasetMeta m, DatasetMeta::read(meta_path));
    KV_TRY(validate_dataset_config(config_fields_of(m)));
    KV_ASSIGN(StorageObjects storage, build_storage(base_dir, m, /*create=*/false, read_only));
    const std::optional<std::int64_t> latest = latest_index_timestamp(storage.index);
    Dataset dataset(key, base_dir, shown_or(shown_dir, base_dir), m, std::move(storage.index),
                    std::move(storage.segments), std::move(storage.state), latest);
    dataset.directory_ = directory;
    if (read_only) KV_TRY(dataset.check_same_directory());
    return DatasetHandle(std::move(dataset));
  };
  if (!read_only) return open_once();
  // Beside a writer, a file may be caught while it is being created (a
  // state file not yet sized, a meta file not yet written) or a directory
  // while it is dropped: opened again after a pause, what stays wrong is
  // damage.
  SecondLooks looks;
  for (;;) {
    Result<DatasetHandle> opened = open_once();
    if (opened || opened.error().kind() == ErrorKind::NotFound) return opened;
    if (!looks.pause_before_next()) return opened;
    test_hook::pass(test_hook::Point::OpenTakenAgain);
  }
}

void Dataset::set_identifier(std::uint64_t identifier) {
  identifier_ = identifier;
  segments_.set_cache_id(identifier);
}

void Dataset::attach_context(DatasetContext context) {
  if (context.dirty_queue) {
    DirtyNotifier notifier = make_dirty_notifier(key_, context.dirty_queue);
    segments_.set_dirty_notifier(notifier);
    index_.set_dirty_notifier(std::move(notifier));
  } else {
    segments_.set_dirty_notifier(std::nullopt);
    index_.set_dirty_notifier(std::nullopt);
  }
  cache_ = std::move(context.block_cache);
  journal_hook_ = std::move(context.journal_hook);
  dirty_queue_ = std::move(context.dirty_queue);
  close_hook_ = std::move(context.close_hook);
  read_only_ = context.read_only;
}

DatasetHandle::DatasetHandle(Dataset&& dataset) {
  Path base = dataset.base_dir();
  Path shown = dataset.shown_dir();
  shared_ = std::make_shared<Shared>(std::move(dataset));
  shared_->base_dir = std::move(base);
  shared_->shown_dir = std::move(shown);
}

Result<DatasetHandle> DatasetHandle::open_writable(const Path& base_dir, const DataSetKey& key,
                                                   const Path& shown_dir) {
  return Dataset::open(base_dir, key, /*read_only=*/false, shown_dir);
}

Result<DatasetHandle> DatasetHandle::open_read_only(const Path& base_dir, const DataSetKey& key,
                                                    const Path& shown_dir) {
  return Dataset::open(base_dir, key, /*read_only=*/true, shown_dir);
}

Status DatasetHandle::set_identifier(std::uint64_t identifier) {
  KV_ASSIGN(Guard g, lock());
  g->set_identifier(identifier);
  return {};
}

Status DatasetHandle::attach_context(DatasetContext context) {
  KV_ASSIGN(Guard g, lock());
  g->attach_context(std::move(context));
  return {};
}

}  // namespace kelvaran
