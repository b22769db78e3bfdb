// The close hook the store gives each dataset it registers. It knows the
// registration it belongs to, so a handle that closes after its key was
// registered anew (by a later open) leaves the newer entry alone.
//
// Ownership: held by its dataset's context. It holds the open-dataset
// registry weakly (a store that is gone has nothing to unregister, and the
// hook must not keep the registry, and so the datasets in it, alive), and,
// for a writable dataset, a share of the directory lock, which it lets go
// when the dataset closes: the directory stays locked while any dataset that
// could still write is open.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "bg/open_datasets.h"
#include "dataset/hooks.h"
#include "util/file_lock.h"

namespace kelvaran {

class StoreCloseHook final : public DatasetCloseHook {
 public:
  StoreCloseHook(std::weak_ptr<OpenDatasets> open_datasets, std::uint64_t registration,
                 std::shared_ptr<const FileLock> lock_share)
      : open_datasets_(std::move(open_datasets)),
        registration_(registration),
        lock_share_(std::move(lock_share)) {}

  // Unregisters the key when this hook's registration is still the one held
  // (a poisoned registry is skipped), then drops the lock share.
  void on_close(const DataSetKey& key) override;

  std::uint64_t registration() const { return registration_; }

 private:
  const std::weak_ptr<OpenDatasets> open_datasets_;
  const std::uint64_t registration_;
  std::mutex mutex_;                            // guards lock_share_
  std::shared_ptr<const FileLock> lock_share_;  // null once closed
};

}  // namespace kelvaran
