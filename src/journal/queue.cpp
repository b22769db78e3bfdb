#include "journal/queue.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "queue/group_name.h"

namespace kelvaran {

namespace {

constexpr std::string_view kStateLock = "journal state file";

Error queue_closed() { return Error::make(ErrorKind::QueueClosed, "journal queue is closed"); }

// What the search for a group's next new record found in the log.
struct NewRecordSearch {
  // The first record above the watermark that is not pending.
  std::optional<std::int64_t> candidate;
  // No record exists above the watermark up to this sequence; the watermark
  // itself when the sequence after it holds one.
  std::int64_t missing_through = 0;
};

// Searches the log, from a copy of a group's watermark and its pending
// sequences (ascending), for the first record that is neither. Gaps between
// records cost one look-up each, whatever their length; each further turn
// steps over one pending entry.
Result<NewRecordSearch> search_new(JournalLog& log, std::int64_t watermark,
                                   const std::vector<std::int64_t>& pending) {
  NewRecordSearch found{.missing_through = watermark};
  const auto last = static_cast<std::int64_t>(log.next_sequence()) - 1;
  auto held = pending.begin();
  for (std::int64_t after = watermark; after < last;) {
    KV_ASSIGN(const std::optional<std::int64_t> next, log.next_existing(after + 1));
    if (after == watermark) found.missing_through = next ? *next - 1 : last;
    if (!next) break;
    held = std::lower_bound(held, pending.end(), *next);
    if (held == pending.end() || *held != *next) {
      found.candidate = next;
      break;
    }
    after = *next;
  }
  return found;
}

}  // namespace

struct JournalQueue::Shared {
  struct Tables {
    std::map<std::string, std::shared_ptr<JournalQueueConsumer::GroupState>, std::less<>> groups;
    std::map<std::string, ConsumerGroupConfig, std::less<>> configs;
  };

  Shared(Path dir, SharedJournalLog journal_log)
      : queue_dir(std::move(dir)), log(std::move(journal_log)) {}

  const Path queue_dir;
  const SharedJournalLog log;
  const std::shared_ptr<QueueNotify> notify = std::make_shared<QueueNotify>();
  // Set once, under the queue mutex; read without it.
  std::atomic<bool> closed{false};
  Mutex<Tables> tables{"journal queue"};
};

JournalQueue::JournalQueue(Path queue_dir, SharedJournalLog log)
    : shared_(std::make_shared<Shared>(std::move(queue_dir), std::move(log))) {}

const std::shared_ptr<QueueNotify>& JournalQueue::notify() const { return shared_->notify; }

bool JournalQueue::is_closed() const { return shared_->closed.load(std::memory_order_acquire); }

Result<JournalQueueConsumer> JournalQueue::open_consumer(std::string_view name,
                                                         const ConsumerGroupConfig& config) {
  KV_ASSIGN(const Path path, group_state_path(shared_->queue_dir, name, QueueKind::Journal));
  KV_ASSIGN(auto tables, shared_->tables.lock());
  if (is_closed()) return fail(queue_closed());
  if (auto it = tables->configs.find(name); it != tables->configs.end() && it->second != config) {
    return fail_invalid("journal consumer group {} is already open with a different config", name);
  }
  std::shared_ptr<JournalQueueConsumer::GroupState> state;
  if (auto it = tables->groups.find(name); it != tables->groups.end()) {
    state = it->second;
  } else {
    std::uint64_t next = 0;
    {
      KV_ASSIGN(auto log, shared_->log->lock());
      next = log->next_sequence();
    }
    const auto last = static_cast<std::int64_t>(next < 2 ? 0 : next - 1);
    KV_TRY(create_dir_all(shared_->queue_dir));
    KV_ASSIGN(ConsumerState loaded, ConsumerState::open_or_create(path, last));
    // The journal's open moved the log past every sequence a state file in
    // the directory names (highest_group_sequence), so this finds nothing
    // to cut unless the file appeared after that.
    if (loaded.clamp_to(last)) KV_TRY(loaded.write_image());
    state = std::make_shared<JournalQueueConsumer::GroupState>(kStateLock, std::in_place,
                                                               std::move(loaded));
    tables->groups.emplace(std::string(name), state);
    tables->configs.emplace(std::string(name), config);
  }
  auto slot = std::make_shared<CallbackSlot>(QueueKind::Journal);
  KV_TRY(register_callback_slot(*shared_->notify, slot));
  return JournalQueueConsumer(shared_, std::move(state), std::move(slot), config);
}

Status JournalQueue::close() {
  Status first;
  {
    KV_ASSIGN(auto tables, shared_->tables.lock());
    if (shared_->closed.exchange(true, std::memory_order_acq_rel)) return {};
    for (auto& [name, group] : tables->groups) {
      // A poisoned group's values may be half-changed: they are not written.
      auto state = group->lock();
      if (!state) continue;
      Status flushed = (*state)->flush();
      if (!flushed && first) first = std::move(flushed);
    }
    tables->groups.clear();
    tables->configs.clear();
  }
  (void)shared_->notify->notify_all();
  return first;
}

Status JournalQueue::flush() {
  KV_ASSIGN(auto tables, shared_->tables.lock());
  Status first;
  for (auto& [name, group] : tables->groups) {
    Status flushed = [&]() -> Status {
      KV_ASSIGN(auto state, group->lock());
      return state->flush();
    }();
    if (!flushed && first) first = std::move(flushed);
  }
  return first;
}

Result<std::vector<std::string>> JournalQueue::group_names() const {
  KV_ASSIGN(auto tables, shared_->tables.lock());
  std::vector<std::string> names;
  for (const auto& [name, group] : tables->groups) names.push_back(name);
  return names;
}

// ---- Consumer ----

bool JournalQueueConsumer::closed() const { return queue_->closed.load(std::memory_order_acquire); }

Result<std::uint64_t> JournalQueueConsumer::next_sequence() {
  KV_ASSIGN(auto log, queue_->log->lock());
  return log->next_sequence();
}

Result<std::optional<JournalEntry>> JournalQueueConsumer::read_record(std::int64_t sequence) {
  KV_ASSIGN(auto log, queue_->log->lock());
  return log->read(sequence);
}

Result<std::optional<JournalEntry>> JournalQueueConsumer::try_poll() {
  using Found = std::optional<JournalEntry>;
  // The group's state, locked to be changed. A close sets the queue's flag
  // before it takes this lock to flush the group for the last time: a poll
  // that got here after it would record a delivery that no flush covers and
  // that its caller could not acknowledge, so the reopened group would hand
  // the record out again. It reports the close instead.
  const auto lock_open_state = [this]() -> Result<GroupState::Guard> {
    KV_ASSIGN(auto state, state_->lock());
    if (closed()) return fail(queue_closed());
    return state;
  };
  // Each turn that does not return gives up an entry, so the loop ends.
  for (;;) {
    std::optional<std::int64_t> picked;
    {
      KV_ASSIGN(auto state, lock_open_state());
      const ConsumerState::Selection sel = state->select_deliverable(config_, queue_now_seconds());
      if (sel.changed) KV_TRY(state->write_image());
      picked = sel.picked;
    }
    KV_ASSIGN(const std::uint64_t next, next_sequence());
    if (picked) {
      KV_ASSIGN(Found record, read_record(*picked));
      if (record || static_cast<std::uint64_t>(*picked) >= next) return record;
      // The record is gone from below the log's end (damage recovery cut
      // it out): redelivering nothing would hold the entry until its retry
      // limit, or forever without one.
      KV_ASSIGN(auto state, lock_open_state());
      if (state->give_up(*picked)) KV_TRY(state->write_image());
      continue;
    }

    // The group's lock and the log's are never held together: the search
    // works on a copy of the state, and the delivery below checks again.
    std::int64_t watermark = 0;
    std::vector<std::int64_t> pending;
    {
      KV_ASSIGN(auto state, state_->lock());
      watermark = state->processed_ts();
      for (const PendingEntry& e : state->pending_entries()) pending.push_back(e.timestamp);
    }
    NewRecordSearch found;
    {
      KV_ASSIGN(auto log, queue_->log->lock());
      KV_ASSIGN(found, search_new(*log, watermark, pending));
    }
    // A gap right above the watermark (left by recovery, or skipped by the
    // log's numbering) counts as processed at once; one above a pending
    // entry is stepped over by every search until that entry goes.
    const bool skips = found.missing_through > watermark;
    const std::optional<std::int64_t> candidate = found.candidate;
    if (!candidate) {
      if (skips) {
        KV_ASSIGN(auto state, state_->lock());
        if (!closed() && state->skip_missing_through(found.missing_through)) {
          KV_TRY(state->write_image());
        }
      }
      return Found();
    }

    KV_ASSIGN(Found record, read_record(*candidate));
    const std::int64_t now = queue_now_seconds();
    KV_ASSIGN(auto state, lock_open_state());
    // Another handle of the group may have taken the sequence, and even had
    // it acknowledged, since the search: an entry at or below the watermark
    // would make the file unloadable, and one already there is not doubled.
    const bool skipped = skips && state->skip_missing_through(found.missing_through);
    const bool taken = *candidate <= state->processed_ts() || state->is_pending(*candidate);
    // The search saw the record, and the log never loses one while open, so
    // `record` is there unless the read failed, which returned above.
    const bool deliver = record && !taken;
    if (deliver) KV_TRY(state->push_pending(*candidate, now));
    if (deliver || skipped) KV_TRY(state->write_image());
    return record;
  }
}

Result<std::optional<JournalEntry>> JournalQueueConsumer::poll(std::chrono::milliseconds timeout) {
  if (closed()) return fail(queue_closed());
  // Handed back whole: an error, a record, or nothing when there is no
  // waiting.
  Result<std::optional<JournalEntry>> first = try_poll();
  if (!first || first->has_value() || timeout <= std::chrono::milliseconds::zero()) return first;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (closed()) return fail(queue_closed());
    bool signalled = queue_->notify->take_signal();
    if (!signalled) {
      // A deadline already passed still gets one last attempt: a record
      // appended since the previous one is returned.
      if (std::chrono::steady_clock::now() >= deadline) return try_poll();
      signalled = queue_->notify->wait_until(deadline, [this] { return closed(); });
      if (closed()) return fail(queue_closed());
      if (!signalled) return try_poll();
    }
    KV_ASSIGN(std::optional<JournalEntry> record, try_poll());
    if (record) return record;
  }
}

Status JournalQueueConsumer::ack(std::int64_t sequence) {
  if (closed()) return fail(queue_closed());
  KV_ASSIGN(auto state, state_->lock());
  // Again under the lock, as a poll's delivery checks: the close sets the
  // flag before it writes each group's state for the last time under this
  // lock, and an acknowledgement after that write would report a success
  // that only the mapping, never a flush, holds.
  if (closed()) return fail(queue_closed());
  KV_TRY(state->ack(sequence));
  return state->write_image();
}

Status JournalQueueConsumer::take_back(std::int64_t sequence) {
  KV_ASSIGN(auto state, state_->lock());
  // Checked under the lock, as a poll's delivery does: the close writes the
  // state for the last time under it.
  if (closed()) return {};
  state->take_back(sequence);
  return state->write_image();
}

Status JournalQueueConsumer::poll_callback(std::optional<WakeCallback> callback) {
  return slot_->set(std::move(callback));
}

}  // namespace kelvaran
