// An exclusive, non-blocking lock on a file (the store's ".lock"). Held for the
// lifetime of the object. A second lock on the same file is refused even from
// the same process, which POSIX record locks would not do; flock does.
#pragma once

#include "util/error.h"
#include "util/file.h"

namespace kelvaran {

class FileLock {
 public:
  // Creates `path` when missing. A lock held elsewhere is an Io error with
  // EWOULDBLOCK, which callers tell apart through `is_would_block`.
  static Result<FileLock> try_lock_exclusive(const Path& path);
  static bool is_would_block(const Error& e);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  FileLock() = default;
  File file_;
};

}  // namespace kelvaran
