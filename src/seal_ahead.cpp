#include "seal_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "util/thread_pool.h"

namespace kelvaran {

namespace {

// zstd's bound of a stretch exceeds its share of the bound of the whole
// block by at most 64 bytes (a margin for inputs under 128 KiB): this much
// room past the whole block's bound holds the slots of dozens of stretches.
constexpr std::size_t kFrameSlotsSlack = 4u << 10;
// Frames a block is expected to take (a full one takes nineteen).
constexpr std::size_t kFramesReserved = 24;

// How long the next stretch must be before it is queued (see the header).
std::size_t next_stretch(std::size_t covered, std::size_t capacity, std::uint8_t level) {
  const std::size_t room = capacity - std::min(capacity, covered);
  const bool fast = level <= kSealAheadFastLevel;
  return std::clamp(room / 2, fast ? kSealAheadFastMinStretchBytes : kSealAheadMinStretchBytes,
                    fast ? kSealAheadFastStretchBytes : kSealAheadStretchBytes);
}

// A stretch's frame, the same whoever compresses it: above the fast levels
// searched as zstd searches kSealAheadSearchedAsBytes (see the header).
Result<std::size_t> compress_stretch(ByteSpan stretch, std::uint8_t level, MutByteSpan out) {
  const std::size_t searched_as = level > kSealAheadFastLevel ? kSealAheadSearchedAsBytes : 0;
  return compress_stretch_into(stretch, level, searched_as, out);
}

// `before`, then the sealed form of `raw` (compress_sealed_block) behind
// it, in a buffer off the byte pool.
Result<PooledBytes> pooled_seal(ByteSpan before, ByteSpan raw, std::uint8_t level,
                                CompressType type) {
  PooledBytes out =
      PooledBytes::with_capacity(before.size() + sealed_block_bound(raw.size(), type));
  if (!before.empty()) std::memcpy(out.data(), before.data(), before.size());
  KV_ASSIGN(const std::size_t length,
            compress_sealed_block_into(
                raw, level, type, {out.data() + before.size(), out.capacity() - before.size()}));
  out.set_size(before.size() + length);
  return out;
}

}  // namespace

void SealAhead::offer(ByteSpan payload, std::size_t settled, std::size_t capacity,
                      std::uint8_t level, CompressType type) {
  if (type != CompressType::Zstd) return;
  if (frames_.empty()) level_ = level;
  if (level != level_ || settled > payload.size()) return;
  const std::size_t stretch = next_stretch(covered_, capacity, level);
  // Most records leave the stretch short: asked first, before the pool.
  if (settled < covered_ + stretch || ThreadPool::process().helpers() == 0) return;
  const std::size_t length = settled - covered_;
  const std::size_t bound = compress_bound(length, CompressType::Zstd);
  try {
    if (!buffers_) {
      auto fresh = std::make_shared<Buffers>();
      // The larger first: the pool hands out the buffer given back last that
      // is large enough, and the copies' size would take the frames' buffer.
      fresh->frames = PooledBytes::with_capacity(compress_bound(capacity, CompressType::Zstd) +
                                                 kFrameSlotsSlack);
      fresh->copies = PooledBytes::with_capacity(capacity);
      frames_.reserve(kFramesReserved);
      buffers_ = std::move(fresh);
      slots_end_ = 0;
    }
    // A stretch past the room is left to the seal.
    if (settled > buffers_->copies.capacity() || slots_end_ + bound > buffers_->frames.capacity()) {
      return;
    }
    std::memcpy(buffers_->copies.data() + covered_, payload.data() + covered_, length);
    Frame frame{.at = covered_, .length = length, .slot = slots_end_, .task = nullptr};
    frame.task = AheadTask<Result<std::size_t>>::start(
        [buffers = buffers_, at = frame.at, length, slot = frame.slot, bound, level] {
          return compress_stretch({buffers->copies.data() + at, length}, level,
                                  {buffers->frames.data() + slot, bound});
        });
    frames_.push_back(std::move(frame));
    covered_ = settled;
    slots_end_ += bound;
  } catch (const std::bad_alloc&) {
    // The seal compresses what no frame covers.
  }
}

Result<PooledBytes> SealAhead::finish(ByteSpan payload, std::uint8_t level, CompressType type,
                                      PooledBytes* raw_copy) {
  std::optional<Result<PooledBytes>> sealed;
  if (!frames_.empty() && level == level_ && type == CompressType::Zstd &&
      covered_ <= payload.size()) {
    try {
      sealed.emplace(join(payload, level, type));
    } catch (const std::bad_alloc&) {
      sealed.reset();
    }
  }
  // Every task was taken by join, so the copies are this object's alone.
  if (raw_copy != nullptr && sealed && *sealed && payload.size() <= buffers_->copies.capacity()) {
    buffers_->copies.set_size(payload.size());
    *raw_copy = std::move(buffers_->copies);
  }
  reset();
  if (sealed) return std::move(*sealed);
  return pooled_seal({}, payload, level, type);
}

Result<PooledBytes> SealAhead::join(ByteSpan payload, std::uint8_t level, CompressType type) {
  Buffers& buffers = *buffers_;
  std::uint8_t* const out = buffers.frames.data();
  std::uint8_t* const copies = buffers.copies.data();
  const ByteSpan tail = payload.subspan(covered_);
  if (tail.size() <= buffers.copies.capacity() - covered_) {
    std::memcpy(copies + covered_, tail.data(), tail.size());
  }
  // The tail is compressed first, behind the last slot, while helpers may
  // still be compressing the stretches queued last.
  std::optional<std::size_t> tail_frames;
  const std::size_t room_behind = buffers.frames.capacity() - slots_end_;
  if (!tail.empty() && sealed_block_bound(tail.size(), type) <= room_behind) {
    KV_ASSIGN(tail_frames,
              compress_sealed_block_into(tail, level, type, {out + slots_end_, room_behind}));
  }
  // The helpers take the frames in order, so the last ones queued are the
  // ones none may have begun: this thread compresses those itself, from
  // the last back, rather than wait for a helper to come to them.
  for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
    if (frame->task) frame->task->run_if_queued();
  }
  // Each frame ends before the next one's slot begins, so moving them down
  // in order touches neither a frame not yet moved, nor a slot a helper may
  // still be writing, nor the tail's frames behind the last slot.
  std::size_t end = 0;
  for (Frame& frame : frames_) {
    const ByteSpan stretch = payload.subspan(frame.at, frame.length);
    const MutByteSpan slot(out + frame.slot, compress_bound(frame.length, type));
    std::optional<Result<std::size_t>> done;
    if (frame.task) done = frame.task->take();
    const bool same = std::memcmp(stretch.data(), copies + frame.at, frame.length) == 0;
    if (!same) std::memcpy(copies + frame.at, stretch.data(), frame.length);
    if (!done || !*done || !same) done.emplace(compress_stretch(stretch, level, slot));
    if (!*done) return fail((*done).error());
    std::memmove(out + end, slot.data(), **done);
    end += **done;
  }
  if (!tail.empty() && !tail_frames) {
    // A tail too long for the room behind the slots (the stretches stopped
    // being queued early in the block) is compressed on its own.
    return pooled_seal({out, end}, tail, level, type);
  }
  if (tail_frames) {
    std::memmove(out + end, out + slots_end_, *tail_frames);
    end += *tail_frames;
  }
  // The frames' buffer itself is the sealed form: no task holds it once
  // every one was taken above.
  buffers.frames.set_size(end);
  return std::move(buffers.frames);
}

void SealAhead::reset() {
  frames_.clear();
  buffers_.reset();
  covered_ = 0;
  slots_end_ = 0;
}

}  // namespace kelvaran
