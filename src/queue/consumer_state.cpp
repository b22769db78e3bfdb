#include "queue/consumer_state.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/checked.h"
#include "util/clock.h"
#include "util/dir_tree.h"
#include "util/log.h"

namespace kelvaran {

namespace qsf = queue_state_file;

namespace {

constexpr const char* kLogTarget = "kelvaran::queue";

std::unexpected<Error> not_mapped() {
  return fail(ErrorKind::Mmap, "queue state file is not mapped");
}

bool expired(const PendingEntry& e, const ConsumerGroupConfig& config, std::int64_t now) {
  if (e.start_time == 0) return true;
  if (config.running_expired_seconds == 0) return false;
  // Saturating, so that neither a far-future start nor a clock that went
  // back wraps into a large positive age.
  return saturating_sub(now, e.start_time) >= std::int64_t{config.running_expired_seconds};
}

// The entries are sorted by timestamp, so lookups are binary searches.
template <class Entries>
auto first_at_or_above(Entries& entries, std::int64_t timestamp) {
  return std::lower_bound(entries.begin(), entries.end(), timestamp,
                          [](const PendingEntry& e, std::int64_t ts) { return e.timestamp < ts; });
}

template <class Entries>
auto entry_of(Entries& entries, std::int64_t timestamp) -> decltype(entries.data()) {
  const auto it = first_at_or_above(entries, timestamp);
  return it != entries.end() && it->timestamp == timestamp ? &*it : nullptr;
}

}  // namespace

std::int64_t queue_now_seconds() {
  const std::uint64_t s = unix_seconds();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(s, kMax));
}

Result<ConsumerState> ConsumerState::open_or_create(const Path& path, std::int64_t start) {
  // A link planted at the path would have the state written into, or a file
  // created at, whatever it names, inside the data directory or not. The
  // opens below refuse one that appears after this check.
  KV_ASSIGN(const bool link, is_symbolic_link(path));
  if (link) {
    return fail(ErrorKind::Io, "queue state file {} is a symbolic link", path.string());
  }
  KV_ASSIGN(auto stat, stat_path(path));
  if (!stat) return create(path, start);
  if (!stat->is_file) {
    return fail(ErrorKind::Io, "queue state file {} is not a regular file", path.string());
  }
  KV_ASSIGN(File file, File::open(path, OpenMode::ReadWriteNoFollow));
  return load(path, std::move(file), start);
}

Result<ConsumerState> ConsumerState::create(const Path& path, std::int64_t start) {
  if (path.has_parent_path()) KV_TRY(create_dir_all(path.parent_path()));
  // Exclusive: whatever appeared at the path since the stat (a file, a link)
  // is an error, never emptied or followed.
  KV_ASSIGN(File file, File::open(path, OpenMode::CreateNew));
  KV_ASSIGN(ConsumerState state, initialise(path, std::move(file), start));
  KV_TRY(sync_dir(path.parent_path()));
  return state;
}

Result<ConsumerState> ConsumerState::initialise(const Path& path, File file, std::int64_t start) {
  KV_TRY(file.set_len(qsf::kFileSize));
  // One write of the whole page, before the file is mapped: a process killed
  // meanwhile leaves the zeros of the sizing or the whole image, never part
  // of a header, which a later open could not tell from damage.
  const QueueStateValues values{.processed_ts = start, .entries = {}};
  const qsf::Image img = qsf::encode(values);
  KV_TRY(file.write_at(0, ByteSpan(img.data(), img.size())));
  KV_TRY(file.sync());
  KV_ASSIGN(MmapView view, MmapView::map(file, /*writable=*/true));
  if (view.size() != qsf::kFileSize) {
    return fail(ErrorKind::Io, "queue state file {} changed size while it was created",
                path.string());
  }
  return ConsumerState(path, values, std::move(file), std::move(view));
}

Result<ConsumerState> ConsumerState::load(const Path& path, File file, std::int64_t start) {
  KV_ASSIGN(std::uint64_t len, file.size());
  // A creation that stopped before sizing the file left it empty, one that
  // stopped before its image was written left it all zero: neither ever held
  // a watermark, so starting again loses nothing, whereas refusing would
  // leave the group unopenable for good. Any other length is damage to a
  // real state, whose watermark a new file would skip past: it is refused.
  if (len == 0) {
    log::warn(kLogTarget, "[queue-state] recreating state file {} left empty by its creation",
              path.string());
    return initialise(path, std::move(file), start);
  }
  if (len != qsf::kFileSize) return fail_invalid("invalid queue state file length: {}", len);
  KV_ASSIGN(MmapView view, MmapView::map(file, /*writable=*/true));
  if (qsf::is_unwritten(view.bytes())) {
    log::warn(kLogTarget, "[queue-state] recreating state file {} whose image was never written",
              path.string());
    view = MmapView();
    return initialise(path, std::move(file), start);
  }
  // The values are copied out once; the view is written, never read again.
  KV_ASSIGN(qsf::Decoded decoded, qsf::decode(view.bytes()));

  ConsumerState state(path, std::move(decoded.values), std::move(file), std::move(view));
  if (decoded.dropped > 0) {
    // A rewrite cut short; refusing the file would lock the group out.
    log::warn(kLogTarget,
              "[queue-state] state file {} was cut short in a rewrite: dropping {} pending "
              "entries at or below processed_ts {} or out of order",
              path.string(), decoded.dropped, state.processed_ts());
    state.clean_ = false;
  }
  state.pop_acked_prefix();
  state.release_running();
  // A repaired image goes into the view now; making it durable is the
  // queue's flush, like any other change.
  if (!state.clean_) KV_TRY(state.write_image());
  return state;
}

ConsumerState::Selection ConsumerState::select_deliverable(const ConsumerGroupConfig& config,
                                                           std::int64_t now) {
  Selection sel;
  for (PendingEntry& e : values_.entries) {
    if (e.status != PendingEntry::kPending || !expired(e, config, now)) continue;
    if (config.max_retry_count != 0 && e.retry_count >= config.max_retry_count) {
      e.status = PendingEntry::kAcked;
      sel.changed = true;
      continue;
    }
    e.retry_count = saturating_add<std::uint8_t>(e.retry_count, 1);
    e.start_time = now;
    sel.picked = e.timestamp;
    sel.changed = true;
    break;
  }
  if (pop_acked_prefix() > 0) sel.changed = true;
  if (sel.changed) clean_ = false;
  return sel;
}

bool ConsumerState::give_up(std::int64_t timestamp) {
  PendingEntry* e = find(timestamp);
  if (e == nullptr || e->status != PendingEntry::kPending) return false;
  e->status = PendingEntry::kAcked;
  clean_ = false;
  pop_acked_prefix();
  return true;
}

bool ConsumerState::clamp_to(std::int64_t last) {
  auto& entries = values_.entries;
  const auto beyond =
      std::partition_point(entries.begin(), entries.end(),
                           [last](const PendingEntry& e) { return e.timestamp <= last; });
  bool changed = beyond != entries.end();
  entries.erase(beyond, entries.end());
  if (values_.processed_ts > last) {
    values_.processed_ts = last;
    changed = true;
  }
  if (changed) clean_ = false;
  return changed;
}

bool ConsumerState::skip_missing_through(std::int64_t last) {
  if (last <= values_.processed_ts) return false;
  if (!values_.entries.empty() && values_.entries.front().timestamp <= last) return false;
  values_.processed_ts = last;
  clean_ = false;
  return true;
}

Status ConsumerState::push_pending(std::int64_t timestamp, std::int64_t start_time) {
  if (values_.entries.size() >= kCapacity) {
    return fail(ErrorKind::PendingFull, "{} ({} entries)", path_.string(), values_.entries.size());
  }
  if (timestamp <= values_.processed_ts) {
    return fail_invalid("pending timestamp {} is not above the processed watermark {}", timestamp,
                        values_.processed_ts);
  }
  const auto it = first_at_or_above(values_.entries, timestamp);
  if (it != values_.entries.end() && it->timestamp == timestamp) {
    return fail_invalid("timestamp {} is already pending", timestamp);
  }
  values_.entries.insert(it, PendingEntry{.timestamp = timestamp,
                                          .start_time = start_time,
                                          .status = PendingEntry::kPending,
                                          .retry_count = 0});
  clean_ = false;
  return {};
}

Status ConsumerState::ack(std::int64_t timestamp) {
  PendingEntry* e = find(timestamp);
  if (e == nullptr) {
    return fail(ErrorKind::NotFound, "pending entry for timestamp {}", timestamp);
  }
  if (e->status != PendingEntry::kAcked) {
    e->status = PendingEntry::kAcked;
    clean_ = false;
    pop_acked_prefix();
  }
  return {};
}

std::size_t ConsumerState::pop_acked_prefix() {
  auto& entries = values_.entries;
  const auto first_pending =
      std::find_if(entries.begin(), entries.end(),
                   [](const PendingEntry& e) { return e.status != PendingEntry::kAcked; });
  const auto n = static_cast<std::size_t>(first_pending - entries.begin());
  if (n == 0) return 0;
  values_.processed_ts = std::max(values_.processed_ts, entries[n - 1].timestamp);
  entries.erase(entries.begin(), first_pending);
  clean_ = false;
  return n;
}

void ConsumerState::release_running() {
  for (PendingEntry& e : values_.entries) {
    if (e.status == PendingEntry::kPending && e.start_time != 0) {
      e.start_time = 0;
      clean_ = false;
    }
  }
}

void ConsumerState::take_back(std::int64_t timestamp) {
  const auto it = first_at_or_above(values_.entries, timestamp);
  if (it == values_.entries.end() || it->timestamp != timestamp) return;
  if (it->status != PendingEntry::kPending || it->start_time == 0) return;
  if (it->retry_count == 0) {
    values_.entries.erase(it);
  } else {
    // A saturated count no longer tells how many there were: it stays.
    if (it->retry_count != std::numeric_limits<std::uint8_t>::max()) --it->retry_count;
    it->start_time = 0;
  }
  clean_ = false;
}

bool ConsumerState::is_pending(std::int64_t timestamp) const {
  return entry_of(values_.entries, timestamp) != nullptr;
}

PendingEntry* ConsumerState::find(std::int64_t timestamp) {
  return entry_of(values_.entries, timestamp);
}

Status ConsumerState::write_image() {
  if (!view_.writable() || view_.size() != qsf::kFileSize) return not_mapped();
  const qsf::Image img = qsf::encode(values_);
  std::memcpy(view_.mutable_data() + qsf::kRewriteOffset, img.data() + qsf::kRewriteOffset,
              img.size() - qsf::kRewriteOffset);
  return {};
}

Status ConsumerState::flush() {
  KV_TRY(write_image());
  KV_TRY(view_.sync_pages());
  KV_TRY(file_.sync());
  clean_ = true;
  flush_scheduled_ = false;
  return {};
}

bool ConsumerState::schedule_flush() {
  if (clean_ || flush_scheduled_) return false;
  flush_scheduled_ = true;
  return true;
}

}  // namespace kelvaran
