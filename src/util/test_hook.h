// Named points a writer passes at each change a reader beside it may meet
// (the rows of the design notes' table of readers beside a live writer),
// and a few that a reader passes, where a test changes things under it or
// counts what the reader does. Tests set a hook that stops the writer at
// one of them while a read-only store reads; unset, a point costs one
// relaxed load.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvaran::test_hook {

enum class Point : std::uint8_t {
  RecordBytesAdded,       // a record's bytes are in the open block; header and words are not
  BlockHeaderCounted,     // the block header counts the record; the words do not
  OpenBlockWordsWritten,  // the open-block words take the record in; the write end does not
  SealStaged,             // the sealed copy lies past the write end; no word names it
  SealWordNamesCopy,      // the open-block word names the copy; the raw block is untouched
  SealCopyHalfMoved,      // the header and half the payload of the copy lie over the raw block
  SealCopyMoved,          // the copy lies over the raw block; the words still say open
  SealWriteEndMoved,      // the write end is past the sealed block; the open-block words remain
  CorrectionHalfCopied,   // a correction rewrote half the last record's data; its count is odd
  LastRecordRewritten,    // a correction or an append changed the last record, no header or word
  IndexEntryHalfStored,   // an older record's rewritten or deleted index entry: its first 16 bytes
  FileGrown,              // the file doubled and the writer mapped it anew
  SegmentRolledOver,      // a new data segment file exists; no index entry names it yet
  SegmentReclaimed,       // retention deleted a data segment file
  DropRenamed,            // a dropped dataset's directory is renamed away, not yet removed
  JournalAppended,        // a journal record is written and counted
  JournalSealed,          // the journal's pending block is sealed
  JournalRolledOver,      // a new journal segment exists; the append is not in it yet
  StateFileCreated,       // a new dataset's state file exists, empty: not yet sized or written
  // Passed by a read-only reader, not the writer:
  CorrectionSeenUnderWay,  // a read found its block's correction count odd and waits on it
  DatasetIdentifierRead,   // an open read the dataset's identifier; its folder is not open yet
  OpenTakenAgain,          // a read-only dataset open failed and is about to be tried again
  ReadTakenAgain,          // a read failed or met the writer; its storage is about to be reopened
  CorrectionCountRead,     // a read read an open block's correction count from the file
};

using Hook = void (*)(Point);

inline std::atomic<Hook> hook{nullptr};

// Whether a hook is set: for a writer that stores in one piece what a test
// wants to see half stored, and splits it only then.
inline bool is_set() { return hook.load(std::memory_order_relaxed) != nullptr; }

inline void pass(Point point) {
  if (Hook h = hook.load(std::memory_order_relaxed)) h(point);
}

}  // namespace kelvaran::test_hook
