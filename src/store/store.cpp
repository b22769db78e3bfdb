// Opening and closing a store, the context it gives datasets, and the
// background pass-through.
#include "store/store.h"

#include <utility>

#include "store/close_hook.h"
#include "store/decimal_file.h"
#include "util/dir_tree.h"
#include "util/log.h"

namespace kelvaran {

Result<DataDirLock> try_lock_data_dir(const Path& data_dir) {
  Result<FileLock> lock = FileLock::try_lock_exclusive(data_dir / kLockFileName);
  if (lock) return DataDirLock{std::move(*lock)};
  // Held by another process: an empty DataDirLock, leaving the choice of read-only or failure to
  // the caller.
  if (FileLock::is_would_block(lock.error())) return DataDirLock{};
  return fail(std::move(lock).error());
}

Result<std::unique_ptr<Store>> Store::open(const Path& data_dir, const StoreConfig& config) {
  // Checked before any directory is created or locked.
  KV_TRY(config.validate());
  std::unique_ptr<Store> store(new Store());
  store->data_dir_ = data_dir;
  store->config_ = config;
  // Resolved once: lazy dataset opens, new segment files and drops later
  // must not depend on the process's current directory.
  KV_ASSIGN(store->root_, absolute_path(data_dir));
  const Path& root = store->root_;

  // Forced read-only: the directory is neither created nor locked.
  if (config.read_only == true) {
    store->read_only_ = true;
  } else {
    // The lock file lives inside the directory, so the directory must exist first.
    KV_TRY(create_dir_all(root));
    KV_ASSIGN(DataDirLock taken, try_lock_data_dir(root));
    if (taken.lock) {
      store->lock_ = std::make_shared<const FileLock>(std::move(*taken.lock));
    } else if (config.read_only == false) {
      return fail_invalid("store is already locked for writing");
    } else {
      store->read_only_ = true;
    }
  }

  store->block_cache_ = std::make_shared<BlockCache>(config.cache_max_memory);
  store->dirty_queue_ = std::make_shared<DirtyQueue>();
  // The journal takes its own share of the lock, null when read-only.
  KV_ASSIGN(store->journal_, StoreJournal::open(root, config, store->read_only_, store->lock_));
  // Read after the lock is settled, so a writable store reads a value no other writer can change.
  KV_ASSIGN(store->max_identifier_, read_max_identifier(root));
  store->open_datasets_ = std::make_shared<OpenDatasets>();

  // Read-only stores skip leftover removal and never create bg_tasks_.
  if (store->read_only_) {
    log::info(kStoreLogTarget, "[store] opened in read-only mode, background tasks disabled");
    return store;
  }
  store->remove_dropped_leftovers();
  BgServices services{store->open_datasets_, store->dirty_queue_, store->block_cache_,
                      [journal = store->journal_]() { return journal->flush(); }};
  const BgSettings settings{config.flush_interval.to_chrono(), config.idle_timeout.to_chrono(),
                            config.cache_idle_timeout.to_chrono(), config.retention_check_hour};
  if (config.enable_background_thread) {
    store->bg_tasks_ = BgTasks::spawn(std::move(services), settings);
  } else {
    store->bg_tasks_ = BgTasks::new_manual(std::move(services), settings);
    log::info(kStoreLogTarget, "[store] background thread disabled, manual tick required");
  }
  return store;
}

Store::~Store() {
  // Background work stops before the journal is closed and flushed, so no tick flushes
  // concurrently.
  if (std::unique_ptr<BgTasks> tasks = std::move(bg_tasks_)) tasks->shutdown();
  // journal_ is null when open failed before creating it.
  if (journal_) {
    (void)journal_->close_queue();
    (void)journal_->flush();
  }
}

Path Store::dataset_dir(const DataSetKey& key) const {
  // Built from root_ so file access does not depend on the current directory; shown_dataset_dir
  // uses data_dir_ for messages.
  return root_ / key.name() / key.dataset_type();
}

Path Store::shown_dataset_dir(const DataSetKey& key) const {
  return data_dir_ / key.name() / key.dataset_type();
}

Result<DatasetContext> Store::dataset_context(bool enable_journal,
                                              std::uint64_t registration) const {
  // A writable store missing bg_tasks_ would hand out contexts without a dirty queue.
  if (!read_only_ && !bg_tasks_) return fail_invalid("bg_tasks not initialised");
  DatasetContext c;
  c.block_cache = block_cache_;
  // A journal hook only when the store is writable, the dataset asks for it and the journal is
  // enabled.
  if (!read_only_ && enable_journal && journal_->enabled()) c.journal_hook = journal_->hook();
  if (!read_only_) c.dirty_queue = bg_tasks_->dirty_queue();
  c.close_hook =
      std::make_shared<StoreCloseHook>(open_datasets_, registration, read_only_ ? nullptr : lock_);
  c.read_only = read_only_;
  return c;
}

Result<std::optional<JournalEntry>> Store::journal_read(std::int64_t sequence) const {
  return journal_->read(sequence);
}

Result<std::vector<JournalEntry>> Store::journal_query(std::int64_t start, std::int64_t end) const {
  return journal_->query(start, end);
}

Result<std::optional<std::int64_t>> Store::journal_latest_sequence() const {
  return journal_->latest_sequence();
}

Result<JournalQueue> Store::open_journal_queue() const {
  // The journal queue is shared with writers; read-only stores refuse it before touching the
  // journal.
  if (read_only_) return fail_invalid("read-only store cannot {}", "open journal queue");
  return journal_->open_queue();
}

Result<TickResult> Store::tick_background_tasks() {
  if (read_only_) return fail_invalid("read-only store has no background tasks");
  // Reached only if open was cut short before bg_tasks_ was set.
  if (!bg_tasks_) return fail_invalid("bg_tasks not initialised");
  return bg_tasks_->tick();
}

Result<std::chrono::nanoseconds> Store::next_background_delay() {
  if (read_only_) return fail_invalid("read-only store has no background tasks");
  if (!bg_tasks_) return fail_invalid("bg_tasks not initialised");
  return bg_tasks_->next_delay();
}

}  // namespace kelvaran
