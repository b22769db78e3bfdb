// The journal is connected here and nowhere else. This build keeps no
// journal: every store behaves as one opened with enable_journal false (no
// dataset gets a hook, creation and drops are not recorded, there is nothing
// to flush), whatever the configuration says.
#include "store/store_journal.h"

namespace kelvaran {

Result<std::shared_ptr<StoreJournal>> StoreJournal::open(const Path&, const StoreConfig&, bool,
                                                         std::shared_ptr<const FileLock>) {
  return std::shared_ptr<StoreJournal>(new StoreJournal());
}

bool StoreJournal::enabled() const { return false; }

std::shared_ptr<JournalHook> StoreJournal::hook() const { return nullptr; }

Status StoreJournal::flush() { return {}; }

Status StoreJournal::check_create(std::uint64_t, const DataSetKey&, std::size_t) const {
  return {};
}

Status StoreJournal::check_drop(std::uint64_t, const DataSetKey&, std::size_t) const { return {}; }

Status StoreJournal::record_create(std::uint64_t, const DataSetKey&, ByteSpan) { return {}; }

Status StoreJournal::record_drop(std::uint64_t, const DataSetKey&, ByteSpan) { return {}; }

}  // namespace kelvaran
