/*
 * Finds the highest sequence any journal-queue group has seen by reading each state file in the
 * queue directory and taking the maximum of its processed watermark and entry timestamps. Files
 * that are not regular or not exactly the state-file size are skipped.
 */
#include "journal/group_sequences.h"

#include <algorithm>
#include <string>
#include <vector>

#include "queue/state_file.h"
#include "util/byte_reader.h"

namespace kelvaran {

namespace qsf = queue_state_file;

std::optional<std::int64_t> highest_sequence_in_state(ByteSpan bytes) {
  const Result<std::uint16_t> count = qsf::decode_header(bytes);
  if (!count) return std::nullopt;
  const ByteReader r(bytes, "queue state file");
  // The processed watermark seeds the maximum. Entries are then compared one by one, since a torn
  // image may hold them out of order.
  std::int64_t highest = *r.i64(qsf::kProcessedTsOffset);
  for (std::size_t i = 0; i < *count; ++i) {
    const std::uint64_t at = qsf::kEntriesOffset + i * qsf::kEntrySize;
    highest = std::max(highest, *r.i64(at + qsf::kEntryTimestampOffset));
  }
  // Zero or negative means the image claims no sequence.
  if (highest <= 0) return std::nullopt;
  return highest;
}

Result<std::optional<std::int64_t>> highest_group_sequence(const Path& queue_dir) {
  std::optional<std::int64_t> highest;
  KV_ASSIGN(const std::optional<FileStat> dir_stat, stat_path(queue_dir));
  if (!dir_stat || !dir_stat->is_dir) return highest;
  KV_ASSIGN(const std::vector<std::string> names, list_dir(queue_dir));
  for (const std::string& name : names) {
    const Path path = queue_dir / Path(name);
    KV_ASSIGN(const std::optional<FileStat> st, stat_path(path));
    if (!st || !st->is_file) continue;
    KV_ASSIGN(const FilePrefix prefix, read_file_prefix(path, qsf::kFileSize));
    // A shorter or longer file is not taken as a state image.
    if (prefix.file_len != qsf::kFileSize) continue;
    if (const std::optional<std::int64_t> seen = highest_sequence_in_state(prefix.bytes)) {
      // `value_or(0)` is enough as a start, because `seen` is always above 0.
      highest = std::max(highest.value_or(0), *seen);
    }
  }
  return highest;
}

}  // namespace kelvaran
