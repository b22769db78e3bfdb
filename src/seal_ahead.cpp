#include "seal_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "util/thread_pool.h"

namespace kelvaran {

namespace {

// How long the next stretch must be before it is queued: a full one while
// the block has room for two more, then half of what room is left, down to a
// quarter of one, so that the stretches queued last are short.
std::size_t next_stretch(std::size_t covered, std::size_t capacity) {
  const std::size_t room = capacity - std::min(capacity, covered);
  return std::max(kSealAheadFrameBytes / 4, std::min(kSealAheadFrameBytes, room / 2));
}

}  // namespace

void SealAhead::offer(ByteSpan payload, std::size_t settled, std::size_t capacity,
                      std::uint8_t level, CompressType type) {
  if (type != CompressType::Zstd || ThreadPool::process().helpers() == 0) return;
  if (frames_.empty()) level_ = level;
  if (level != level_ || settled > payload.size()) return;
  const std::size_t stretch = next_stretch(covered_, capacity);
  if (settled < covered_ + stretch) return;
  try {
    auto raw = std::make_shared<const Bytes>(payload.begin() + covered_, payload.begin() + settled);
    auto task = AheadTask<Result<Bytes>>::start(
        [raw, level] { return compress_block(*raw, level, CompressType::Zstd); });
    frames_.push_back(Frame{std::move(raw), std::move(task)});
    covered_ = settled;
  } catch (const std::bad_alloc&) {
    // The seal compresses what no frame covers.
  }
}

Result<Bytes> SealAhead::finish(ByteSpan payload, std::uint8_t level, CompressType type) {
  std::vector<Frame> frames = std::exchange(frames_, {});
  const std::size_t covered = std::exchange(covered_, 0);
  if (frames.empty() || level != level_ || type != CompressType::Zstd || covered > payload.size()) {
    return compress_sealed_block(payload, level, type);
  }
  try {
    Bytes sealed;
    std::size_t at = 0;
    for (Frame& frame : frames) {
      const ByteSpan stretch = payload.subspan(at, frame.raw->size());
      std::optional<Result<Bytes>> done;
      if (frame.task) done = frame.task->take();
      const bool same = std::memcmp(stretch.data(), frame.raw->data(), stretch.size()) == 0;
      if (!done || !*done || !same) done.emplace(compress_block(stretch, level, type));
      if (!*done) return fail((*done).error());
      sealed.insert(sealed.end(), (**done).begin(), (**done).end());
      at += stretch.size();
    }
    if (at < payload.size()) {
      KV_ASSIGN(const Bytes tail, compress_sealed_block(payload.subspan(at), level, type));
      sealed.insert(sealed.end(), tail.begin(), tail.end());
    }
    return sealed;
  } catch (const std::bad_alloc&) {
    return compress_sealed_block(payload, level, type);
  }
}

void SealAhead::reset() {
  frames_.clear();
  covered_ = 0;
}

}  // namespace kelvaran
