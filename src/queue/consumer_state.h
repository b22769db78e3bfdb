// The in-memory state of one consumer group and the mapped state file behind
// it: the watermark `processed_ts` and the outstanding deliveries.
//
// Ownership and locking: one ConsumerState per open group, shared by the queue
// and every consumer handle of the group behind the group's state mutex, which
// the caller holds for every call below. The object owns the file descriptor
// and the writable view of the whole file; dropping it unmaps and closes them
// and writes nothing. Move-only.
//
// Changes stay in memory: write_image() copies them into the view (no system
// call) and flush() makes them durable. No operation but open_or_create() and
// flush() does any input or output.
//
// The pending entries are kept in ascending timestamp order, each above
// `processed_ts`, which is also what a loaded file must hold. A new delivery
// goes to its place in that order, so a record that becomes readable below one
// already pending (a gap filled later, a deleted record written again) keeps
// the file loadable and does not carry the watermark past an unacknowledged
// record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "queue/group_config.h"
#include "queue/state_file.h"
#include "util/error.h"
#include "util/file.h"
#include "util/mmap.h"

namespace kelvaran {

// Wall-clock whole seconds since the Unix epoch through the process clock
// (util/clock.h, which tests replace); 0 before the epoch. The queues pass it
// as `now` and `start_time` below.
std::int64_t queue_now_seconds();

class ConsumerState {
 public:
  static constexpr std::size_t kCapacity = queue_state_file::kCapacity;

  // The outcome of select_deliverable().
  struct Selection {
    std::optional<std::int64_t> picked;  // the entry to deliver again, if any
    bool changed = false;                // picked, given up or removed
  };

  // Lazy source of the records that exist: the smallest existing timestamp
  // strictly greater than its argument, nullopt when there is none. A dataset
  // queue walks its index from there.
  using NextExisting = std::function<Result<std::optional<std::int64_t>>(std::int64_t after)>;

  // Opens the state file at `path`, or creates it with `processed_ts` = `start`
  // when nothing exists there (an existing file keeps its own watermark).
  // Creation never replaces a file: it is exclusive and does not follow a
  // symbolic link. A file left by a creation that stopped before its image
  // was written (empty, or 4096 zero bytes) is created again, with a
  // warning. Any other existing file is checked whole, a short one included;
  // a failed check returns its error and leaves the file as it is. Pending
  // entries that do not rise above the watermark, as a rewrite cut short
  // leaves them, are dropped with a warning. After loading, acknowledged
  // entries at the head are removed and running entries released; a
  // repaired image is then written into the view but not flushed, and the
  // state is not clean. Failures to stat, open, create, size, map or flush
  // are Io.
  static Result<ConsumerState> open_or_create(const Path& path, std::int64_t start);

  ConsumerState(ConsumerState&&) noexcept = default;
  ConsumerState& operator=(ConsumerState&&) noexcept = default;
  ConsumerState(const ConsumerState&) = delete;
  ConsumerState& operator=(const ConsumerState&) = delete;

  // Picks the next entry to deliver again. Entries still pending are walked
  // in order; one is eligible when it is not running, or when it expires
  // under `config` at `now` (a clock that went back expires nothing). An
  // eligible entry that has had `max_retry_count` redeliveries is given up
  // (acknowledged in effect) and the walk goes on; the first other one is
  // picked: its retry count rises by one (saturating) and it runs from `now`.
  Selection select_deliverable(const ConsumerGroupConfig& config, std::int64_t now);

  // Gives up a pending entry whose record no longer exists, so that the
  // queue can report it and select again instead of redelivering nothing
  // until the retry limit (forever with no limit). Returns whether anything
  // changed; an unknown or already acknowledged timestamp changes nothing.
  bool give_up(std::int64_t timestamp);

  // Forgets everything above `last`: pending entries beyond it go and a
  // watermark beyond it comes down to it. For a journal group whose state
  // file reached the disk ahead of the log after a crash: the sequences past
  // the log's end will be handed out again, to new records that must still
  // be delivered; likewise for a dataset group ahead of its dataset's
  // latest record. Returns whether anything changed.
  bool clamp_to(std::int64_t last);

  // The first existing record above the watermark that is not pending, asking
  // `next_existing` lazily and stopping at the first answer that is not
  // pending: at most one call per pending entry plus one. nullopt: nothing new.
  // Errors of the source are returned. Changes nothing. A template, so that
  // the poll path calls its source directly; any callable of NextExisting's
  // signature will do.
  template <class Source>
  Result<std::optional<std::int64_t>> find_new(Source&& next_existing) const;

  // Raises the watermark to `last` for a caller that knows no record exists
  // above the watermark up to `last`, so that a gap counts as processed
  // without an entry for each of its timestamps. Nothing changes when the
  // watermark is already there or an entry lies at or below `last` (the
  // watermark cannot pass an entry). Returns whether it moved.
  bool skip_missing_through(std::int64_t last);

  // Records a new delivery of `timestamp`, running since `start_time`.
  // PendingFull "{path} ({count} entries)" when 226 entries are held. A
  // timestamp at or below the watermark, or one already pending, is
  // InvalidData: recording it would leave a file that cannot be loaded.
  // Nothing changes on failure.
  Status push_pending(std::int64_t timestamp, std::int64_t start_time);

  // Acknowledges the entry of `timestamp`, whatever its status; entries at
  // the head that are acknowledged then leave and advance the watermark.
  // NotFound "pending entry for timestamp {}" when there is none.
  Status ack(std::int64_t timestamp);

  // Removes the leading acknowledged entries, moving `processed_ts` to the
  // last of them; returns how many went.
  std::size_t pop_acked_prefix();

  // Makes every running entry deliverable at once (start_time 0), keeping its
  // retry count.
  void release_running();

  // Takes back the delivery of `timestamp` that a poll has just made, for a
  // caller that could not hand the record on: a first delivery leaves the
  // entries, a redelivery gives its retry back and is deliverable at once.
  // Nothing happens when the entry is not running.
  void take_back(std::int64_t timestamp);

  // True when some entry has `timestamp`, whatever its status.
  bool is_pending(std::int64_t timestamp) const;

  // Copies the image into the mapped view, without flushing. The view is the
  // whole file, so this cannot fail once open; it returns a Status for the
  // callers that treat it like a write.
  Status write_image();
  // write_image(), then the view's pages and the file's buffers. Success marks
  // the state clean and clears flush_scheduled; failure leaves both.
  Status flush();

  // For the dirty queue: true (and flush_scheduled set) when the state has
  // changes and no flush request is outstanding yet; the caller then queues
  // exactly one request.
  bool schedule_flush();
  void set_flush_scheduled(bool scheduled) { flush_scheduled_ = scheduled; }

  std::int64_t processed_ts() const { return values_.processed_ts; }
  std::span<const PendingEntry> pending_entries() const { return values_.entries; }
  const QueueStateValues& values() const { return values_; }
  const Path& path() const { return path_; }
  bool is_clean() const { return clean_; }
  bool flush_scheduled() const { return flush_scheduled_; }

 private:
  ConsumerState(Path path, QueueStateValues values, File file, MmapView view)
      : path_(std::move(path)),
        values_(std::move(values)),
        file_(std::move(file)),
        view_(std::move(view)) {}

  static Result<ConsumerState> create(const Path& path, std::int64_t start);
  // Writes a fresh image with `start` into an open file and flushes it.
  static Result<ConsumerState> initialise(const Path& path, File file, std::int64_t start);
  // Checks and repairs an existing file; `start` only serves a file whose
  // creation never got as far as its header.
  static Result<ConsumerState> load(const Path& path, File file, std::int64_t start);

  PendingEntry* find(std::int64_t timestamp);

  Path path_;
  QueueStateValues values_;
  File file_;
  MmapView view_;  // writable, the whole kFileSize bytes of file_
  // The file holds the current image and has been flushed since the change.
  bool clean_ = true;
  // A flush request for this group is outstanding on the dirty queue.
  bool flush_scheduled_ = false;
};

template <class Source>
Result<std::optional<std::int64_t>> ConsumerState::find_new(Source&& next_existing) const {
  std::int64_t after = values_.processed_ts;
  // Each turn either returns or steps over one pending entry, so a source
  // that keeps its promise ends this within kCapacity + 1 calls.
  for (;;) {
    KV_ASSIGN(std::optional<std::int64_t> next, next_existing(after));
    if (!next) return std::nullopt;
    if (*next <= after) {
      return fail_invalid("next existing timestamp {} is not after {}", *next, after);
    }
    if (!is_pending(*next)) return next;
    after = *next;
  }
}

}  // namespace kelvaran
