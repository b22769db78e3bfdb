// The store journal as the store uses it: opened with the store, handed to
// datasets as their journal hook, told of dataset creation and drops, and
// flushed by the background flush and when the store closes. Everything the
// store does with the journal goes through this one class, so the store
// itself does not depend on how the journal is built.
//
// Ownership: shared by the store, the background flush and every dataset
// whose journal hook it is. A writable journal holds a share of the
// directory lock, so that no other writer can open the directory while it can
// still append.
#pragma once

#include <cstdint>
#include <memory>

#include "dataset/hooks.h"
#include "dataset/key.h"
#include "store/config.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/file.h"
#include "util/file_lock.h"

namespace kelvaran {

class StoreJournal {
 public:
  // Opens <root>/.journal writable (holding `lock_share`) or read-only; a
  // disabled journal when `config.enable_journal` is false.
  static Result<std::shared_ptr<StoreJournal>> open(const Path& root, const StoreConfig& config,
                                                    bool read_only,
                                                    std::shared_ptr<const FileLock> lock_share);

  StoreJournal(const StoreJournal&) = delete;
  StoreJournal& operator=(const StoreJournal&) = delete;

  // Whether changes are recorded at all.
  bool enabled() const;
  // The hook for a dataset whose journal flag is set; null when the journal
  // records nothing (disabled or read-only).
  std::shared_ptr<JournalHook> hook() const;
  Status flush();

  // The checks made before a dataset is created or dropped, so that a record
  // that could not be written stops the change before it is made.
  Status check_create(std::uint64_t identifier, const DataSetKey& key, std::size_t meta_len) const;
  Status check_drop(std::uint64_t identifier, const DataSetKey& key, std::size_t meta_len) const;
  Status record_create(std::uint64_t identifier, const DataSetKey& key, ByteSpan meta_payload);
  Status record_drop(std::uint64_t identifier, const DataSetKey& key, ByteSpan meta_payload);

 private:
  StoreJournal() = default;
};

}  // namespace kelvaran
