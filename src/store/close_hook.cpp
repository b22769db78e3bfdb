/*
 * On close, unregisters the dataset if the registry still exists, then lets go of the lock share.
 */
#include "store/close_hook.h"

namespace kelvaran {

void StoreCloseHook::on_close(const DataSetKey& key) {
  if (std::shared_ptr<OpenDatasets> open = open_datasets_.lock()) {
    open->remove_registered(key, registration_);
  }
  // Moved out under the mutex but destroyed at return, after the guard, so a last release never
  // runs while holding mutex_.
  std::shared_ptr<const FileLock> released;
  {
    std::lock_guard lock(mutex_);
    released = std::move(lock_share_);
  }
}

}  // namespace kelvaran
