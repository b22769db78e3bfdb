/*
 * Validates consumer group names and turns them into state-file paths inside a queue directory.
 * group_state_path checks the name, then refuses a queue directory that is a symbolic link, and
 * only then joins the two; the kind only chooses the error prefix.
 */
#include "queue/group_name.h"

#include <algorithm>

#include "util/dir_tree.h"

namespace kelvaran {

namespace {

bool is_name_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '-';
}

}  // namespace

bool is_valid_group_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxGroupNameLength &&
         std::all_of(name.begin(), name.end(), is_name_byte);
}

Status check_group_name(std::string_view name, QueueKind kind) {
  if (is_valid_group_name(name)) return {};
  const std::string_view prefix = kind == QueueKind::Journal ? "journal " : "";
  return fail_invalid(
      "{}queue consumer group_name must match ^[0-9A-Za-z_-]+$ and be at most {} bytes", prefix,
      kMaxGroupNameLength);
}

Status check_queue_dir(const Path& queue_dir, QueueKind kind) {
  KV_ASSIGN(const bool link, is_symbolic_link(queue_dir));
  if (!link) return {};
  const std::string_view prefix = kind == QueueKind::Journal ? "journal queue: " : "";
  return fail_invalid("{}{} is a symbolic link, not a queue directory", prefix, queue_dir.string());
}

Result<Path> group_state_path(const Path& queue_dir, std::string_view name, QueueKind kind) {
  // The name is checked before the directory, so a bad name reports that error even when the
  // directory is also a link.
  KV_TRY(check_group_name(name, kind));
  KV_TRY(check_queue_dir(queue_dir, kind));
  return queue_dir / Path(name);
}

}  // namespace kelvaran
