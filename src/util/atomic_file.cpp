#include "util/atomic_file.h"

namespace kelvaran {

Status write_file_atomic(const Path& path, ByteSpan data) {
  Path tmp = path;
  tmp += ".tmp";
  {
    KV_ASSIGN(File f, File::open(tmp, OpenMode::CreateTruncate));
    // A copy that failed part way, or could not be renamed, is of no use,
    // and on a full disk it holds the room a retry needs.
    RemoveUnlessKept copy(tmp);
    KV_TRY(f.write_at(0, data));
    KV_TRY(f.sync());
    KV_TRY(rename_path(tmp, path));
    copy.keep();  // renamed: nothing is left at `tmp`
  }
  return sync_dir(path.parent_path());
}

}  // namespace kelvaran
