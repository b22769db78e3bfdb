// Replacing a small file so that a crash leaves either the old bytes or the
// new ones, never a torn or empty file: the bytes go to a temporary file in
// the same folder, which is synced, renamed over the target, and the folder
// synced so that the rename itself is durable.
#pragma once

#include "util/bytes.h"
#include "util/error.h"
#include "util/file.h"

namespace kelvaran {

// The temporary file is "<target name>.tmp" beside the target; one writer
// per folder is assumed (the store's directory lock). Failures are Io; the
// target is then left as it was.
Status write_file_atomic(const Path& path, ByteSpan data);

}  // namespace kelvaran
