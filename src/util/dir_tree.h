// Directory-tree operations that must not be steered by symbolic links: a
// link planted inside the data directory could otherwise send a deletion
// outside it. Also the one place that resolves a relative path against the
// process's current directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/file.h"

namespace kelvaran {

// Whether `path` itself (not what it points to) is a symbolic link; false
// when it does not exist. Other failures are Io.
Result<bool> is_symbolic_link(const Path& path);

// Deletes the directory `root`/c1/.../cn and everything below it, where each
// ci is one path component. Every component is opened relative to its
// parent with O_NOFOLLOW, and entries below are removed with unlinkat
// without following links (a link is removed, never its target), so nothing
// outside `root` is touched even if the tree changes meanwhile. A component
// that is a link fails with Io (ELOOP or ENOTDIR); so does any other failure.
Status remove_tree_nofollow(const Path& root, const std::vector<std::string>& components);

// `path` made absolute against the current directory (unchanged when it
// already is); Io when the current directory cannot be read.
Result<Path> absolute_path(const Path& path);

}  // namespace kelvaran
