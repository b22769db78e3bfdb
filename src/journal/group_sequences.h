// The sequences the journal queue's groups have already seen, read from
// their state files when the journal opens: the log must never hand one of
// them out again, even when recovery cut the records behind them away.
//
// Pure reads of the queue directory; nothing is kept, locked or written.
#pragma once

#include <cstdint>
#include <optional>

#include "util/bytes.h"
#include "util/error.h"
#include "util/file.h"

namespace kelvaran {

// The greatest sequence that the state image `bytes` marks as processed
// (its watermark) or holds as an entry, acknowledged or not; nullopt for a
// file that is not a state image or claims nothing above 0. The entries
// need not rise: an image torn by a kill still names every sequence that
// its group saw.
std::optional<std::int64_t> highest_sequence_in_state(ByteSpan bytes);

// The greatest such sequence over every state file in `queue_dir`; nullopt
// when the directory is missing or no file claims one. Entries that are not
// regular files are skipped. Failures to list or read are Io.
Result<std::optional<std::int64_t>> highest_group_sequence(const Path& queue_dir);

}  // namespace kelvaran
