/*
 * Takes an exclusive flock on a file held open by the File member, so the lock is released when
 * that descriptor closes.
 */
#include "util/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace kelvaran {

Result<FileLock> FileLock::try_lock_exclusive(const Path& path) {
  FileLock lock;
  KV_ASSIGN(lock.file_, File::open(path, OpenMode::CreateOrOpen));
  int rc;
  do {
    // LOCK_NB fails at once with EWOULDBLOCK when another holder has the lock.
    rc = ::flock(lock.file_.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_os_error();
  return lock;
}

bool FileLock::is_would_block(const Error& e) {
  return e.kind() == ErrorKind::Io && (e.os_code() == EWOULDBLOCK || e.os_code() == EAGAIN);
}

}  // namespace kelvaran
