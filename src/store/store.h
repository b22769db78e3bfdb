// A store: one data directory, the shared services every dataset of it uses
// (block cache, dirty-item queue, journal, open-dataset registry, close
// hook), the persistent identifiers of its datasets, and its background
// tasks.
//
// Directory layout: <data_dir>/.lock (empty; locked by the writable store),
// <data_dir>/max_identifier (decimal), <data_dir>/.journal/ (the journal),
// <data_dir>/<name>/<dataset_type>/ (one dataset, with its `identifier`).
// Datasets are not scanned at open; each is opened when first asked for. A
// drop first renames the dataset's folder to <name>/.<dataset_type>.dropped,
// which no key or scan meets; a writable open removes what drops left there,
// after recording in the journal a drop that was cut short before it could.
//
// Modes, fixed at open: read-only (no lock, no background tasks, no dirty
// queue, no journal hooks), writable with a background thread, writable with
// manual ticks.
//
// Ownership and lifetimes: the directory lock is shared by the store, the
// journal and every writable dataset still open (through its close hook):
// it is released only when the store and the last of them are gone, so a
// second writer never opens the directory while a dataset of this store can
// still write. Datasets reach the store only through their context; nothing
// they hold keeps the store's registry alive.
//
// Threads: the operations that change `identifier_cache_` or
// `max_identifier_` (create, open, open by identifier, inspect, drop) need
// exclusive use of the Store; the rest may run alongside each other. The
// registry has its own lock; see bg/open_datasets.h for the order.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bg/open_datasets.h"
#include "bg/tasks.h"
#include "cache.h"
#include "dataset/context.h"
#include "dataset/dirty_queue.h"
#include "dataset/handle.h"
#include "dataset/inspect.h"
#include "dataset/key.h"
#include "dataset/options.h"
#include "store/config.h"
#include "store/store_journal.h"
#include "util/error.h"
#include "util/file.h"
#include "util/file_lock.h"

namespace kelvaran {

inline constexpr std::string_view kStoreLogTarget = "kelvaran::store";
inline constexpr std::string_view kLockFileName = ".lock";

// One dataset directory found by a scan of the data directory.
struct DatasetScanRow {
  std::string name;
  std::string dataset_type;
  Path path;  // <data_dir>/<name>/<dataset_type>
  friend bool operator==(const DatasetScanRow&, const DatasetScanRow&) = default;
};

// Outcome of try_lock_data_dir.
struct DataDirLock {
  // Present when acquired; absent when another holder has the lock.
  std::optional<FileLock> lock;
};

// Takes the exclusive lock on <data_dir>/.lock without waiting, creating
// the file if needed. Io for failures other than "held elsewhere".
Result<DataDirLock> try_lock_data_dir(const Path& data_dir);

class Store {
 public:
  // Validates `config`, settles the mode, takes the lock, creates the cache,
  // the dirty queue and the journal, reads max_identifier and starts the
  // background tasks. A relative `data_dir` is resolved here, once.
  static Result<std::unique_ptr<Store>> open(const Path& data_dir, const StoreConfig& config);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Stops the background tasks, closes the journal queue (waking its polls),
  // flushes the journal (failures are discarded) and releases the store's share of the directory
  // lock. Open datasets are neither flushed nor closed here.
  ~Store();

  // Datasets. `name` and `dataset_type` follow the name rule of DataSetKey.
  Result<DatasetHandle> create_dataset(std::string_view name, std::string_view dataset_type,
                                       const std::optional<DatasetOptionsBuilder>& options = {});
  Result<DatasetHandle> open_dataset(std::string_view name, std::string_view dataset_type);
  Result<DatasetHandle> open_dataset_by_identifier(std::uint64_t identifier);
  Result<DatasetInspect> inspect_dataset(std::string_view name, std::string_view dataset_type);
  Status drop_dataset(std::string_view name, std::string_view dataset_type);

  // The dataset directories, sorted by name then type (byte-wise).
  static Result<std::vector<DatasetScanRow>> scan_datasets(const Path& data_dir);
  Result<std::vector<std::string>> get_dataset_names() const;
  Result<std::vector<std::string>> get_dataset_types(std::string_view name) const;

  // The journal's records, passed through unchanged: a disabled journal
  // reports its own error, a read-only one without a log finds nothing.
  Result<std::optional<JournalEntry>> journal_read(std::int64_t sequence) const;
  Result<std::vector<JournalEntry>> journal_query(std::int64_t start, std::int64_t end) const;
  Result<std::optional<std::int64_t>> journal_latest_sequence() const;
  // The one journal queue, shared by every call; refused on a read-only
  // store.
  Result<JournalQueue> open_journal_queue() const;

  // Background work; refused on a read-only store.
  Result<TickResult> tick_background_tasks();
  Result<std::chrono::nanoseconds> next_background_delay();

  // The directory as given to open(), for display.
  const Path& data_dir() const { return data_dir_; }
  // The directory every path is built from: `data_dir` made absolute.
  const Path& root() const { return root_; }
  const StoreConfig& config() const { return config_; }
  bool read_only() const { return read_only_; }
  std::uint64_t max_identifier() const { return max_identifier_; }
  const std::shared_ptr<BlockCache>& block_cache() const { return block_cache_; }
  const std::shared_ptr<StoreJournal>& journal() const { return journal_; }

 private:
  Store() = default;

  Path dataset_dir(const DataSetKey& key) const;
  // The same under data_dir_, for callers and messages.
  Path shown_dataset_dir(const DataSetKey& key) const;
  // The context of one dataset, with the close hook of `registration`.
  Result<DatasetContext> dataset_context(bool enable_journal, std::uint64_t registration) const;
  // An identifier above max_identifier: on a read-only store the file is
  // read again first (a writer may have created datasets since).
  Status check_max_identifier(const DataSetKey& key, std::uint64_t identifier);
  Status check_duplicate(const DataSetKey& key, std::uint64_t identifier) const;
  // Raises max_identifier_ to the highest identifier this store has met or
  // a dataset directory holds, so that a create never reuses one when the
  // max_identifier file was lost or lowered. The directory tree is read at
  // the first create only: afterwards every new identifier goes through this
  // store, which holds the directory lock.
  Status raise_max_identifier_to_datasets();
  // Opens, identifies, attaches and registers a dataset that is not open.
  Result<DatasetHandle> open_and_register(const DataSetKey& key, std::uint64_t identifier);
  // Gives a created or opened dataset its identifier and context and
  // registers it.
  Status install(DatasetHandle& handle, const DataSetKey& key, std::uint64_t identifier,
                 bool enable_journal);
  Result<DatasetHandle> open_key(const DataSetKey& key);
  // The hidden name a drop moves a dataset's folder to, beside it in the
  // name folder.
  static std::string dropped_dir_name(std::string_view dataset_type);
  // Writes the DropDataset record that a drop cut short between moving the
  // folder <name>/<entry> there and recording itself never wrote, so that
  // the journal holds a drop after everything it holds of the dataset.
  // Nothing is written twice, nor for a dataset the journal never saw.
  Status record_cut_short_drop(const std::string& name, const std::string& entry);
  // Removes the folders that drops cut short, or could not remove, left
  // under their hidden names, each after record_cut_short_drop; a failure
  // is logged and the folder stays.
  void remove_dropped_leftovers();

  Path data_dir_;
  Path root_;
  StoreConfig config_;
  bool read_only_ = false;
  // The store's share of the directory lock; null when read-only.
  std::shared_ptr<const FileLock> lock_;
  std::shared_ptr<BlockCache> block_cache_;
  std::shared_ptr<DirtyQueue> dirty_queue_;
  std::shared_ptr<StoreJournal> journal_;
  std::shared_ptr<OpenDatasets> open_datasets_;
  // Identifier to key of the datasets met through this store; only grows,
  // except at drop. Not locked: changed only under exclusive use.
  std::map<std::uint64_t, DataSetKey> identifier_cache_;
  std::uint64_t max_identifier_ = 0;
  bool identifiers_scanned_ = false;
  // Absent when read-only. Declared last, destroyed first: the thread stops
  // before the services it uses go.
  std::unique_ptr<BgTasks> bg_tasks_;
};

}  // namespace kelvaran
