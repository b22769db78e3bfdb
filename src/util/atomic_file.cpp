#include "util/atomic_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelvaran {

Status write_file_atomic(const Path& path, ByteSpan data) {
  Path tmp = path;
  tmp += ".tmp";
  {
    KV_ASSIGN(File f, File::open(tmp, OpenMode::CreateTruncate));
    // A copy that failed part way is of no use, and on a full disk it holds
    // the room a retry needs.
    Status written = f.write_at(0, data);
    if (written) written = f.sync();
    if (!written) {
      ::unlink(tmp.c_str());
      return written;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::io(err));
  }
  return sync_dir(path.parent_path());
}

}  // namespace kelvaran
