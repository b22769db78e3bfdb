// Consumer group names. A group's name is also the file name of its state
// file, so every name is checked before a path is built from it.
#pragma once

#include <cstddef>
#include <string_view>

#include "queue/queue_kind.h"
#include "util/error.h"
#include "util/file.h"

namespace kelvaran {

inline constexpr std::size_t kMaxGroupNameLength = 255;

// 1 to 255 bytes, each an ASCII letter, digit, '_' or '-'. This leaves out
// every name that could leave the directory or be cut short: empty, ".",
// "..", '/', NUL.
bool is_valid_group_name(std::string_view name);

// InvalidData "queue consumer group_name must match ^[0-9A-Za-z_-]+$ and be at
// most 255 bytes" (prefixed "journal " for the journal queue) unless valid.
Status check_group_name(std::string_view name, QueueKind kind);

// InvalidData "{queue_dir} is a symbolic link, not a queue directory" when
// it is one (prefixed "journal queue: " for the journal queue): a link
// planted there would have state files created, written and deleted in
// whatever it names, outside the data directory too. Nothing when it is
// missing.
Status check_queue_dir(const Path& queue_dir, QueueKind kind);

// `queue_dir`/`name` after check_group_name and check_queue_dir.
Result<Path> group_state_path(const Path& queue_dir, std::string_view name, QueueKind kind);

}  // namespace kelvaran
