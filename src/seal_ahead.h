// An open data block's sealed form, compressed ahead while the block still
// takes records.
//
// A seal compresses a whole block while the writer waits. The records of an
// open block never change once a later record follows them (only the last
// record is corrected or appended to in place), so the leading stretches of
// the payload can be compressed on the helper pool as the block fills,
// each as a zstd frame of its own: a seal then compresses only the short
// tail behind the last stretch and concatenates the frames. The frames are
// the stretches' own zstd frames, with content checksum and without content
// size, which decode back to back like one (as compress_sealed_block's do).
//
// At the default level and above (past kSealAheadFastLevel) a stretch is
// half the room the block has left, at most kSealAheadStretchBytes and at
// least kSealAheadMinStretchBytes (a full 256 KiB block: sixteen of
// 15 KiB, then 8 and 4 KiB, and a tail of a few KiB). The
// helpers together compress at about the speed the writer fills a block
// there, so time a helper spends waiting for its first stretch of a block
// is never made up: it is work the seal is left with. Short stretches give
// every helper work within the first few dozen KiB of a block, and leave
// the seal work in pieces it and the helpers share out evenly, where a
// helper caught in the middle of a long stretch kept the seal waiting; the
// halves at the end keep the tail the seal compresses itself short,
// whatever the records' size.
// Each stretch is searched as zstd searches kSealAheadSearchedAsBytes at
// the level (compress_stretch_into): zstd searches inputs under 16 KiB a
// step harder (at level 6, lazy2 where lazy), which on records of packed
// doubles made a load a fifth slower than stretches of a quarter of the
// room left (8 to 32 KiB) did; the search of a whole 256 KiB block wants
// matches of 5 bytes, which stores 7 % more on JSON-like records.
// Against those quarters, a load of 200,000 records takes 0.85 to 0.95 of
// the time on the benchmark's records, 0.85 on packed doubles and 0.91 on
// JSON-like ones, and stores 0.4 %, 2 % and 2.7 % more bytes. 16 KiB
// stretches loaded slower than 15 KiB ones; 12 KiB ones stored 3.5 % more
// on JSON-like records, past the 3 % over one frame a seal is held to.
// The fast levels (kSealAheadFastLevel and below) compress faster than the
// writer fills a block, so they keep fewer, longer stretches: half the room
// left, 16 to 64 KiB (64, 64, 64, 32 and 16 KiB, and a tail of under
// 16 KiB); more tasks would only add hand-overs for the seal to wait on.
// Where each stretch ends depends only on the records written, never on the
// helpers' timing: the same writes seal to the same bytes.
//
// Each stretch is copied when it is queued, so a helper touches nothing of
// the segment (its mapping may move or go). finish() checks every frame's
// copy against the payload it seals, and compresses again what no longer
// matches, so a frame can never put bytes in a block that the block does
// not hold.
//
// Memory: a block's stretches are copied into one buffer of the block's
// capacity, each at its own offset in the payload, and their frames are
// compressed into slots of a second buffer (each slot its stretch's
// compress bound), where the seal moves them together and compresses the
// tail behind them. Both come from the byte pool (util/byte_pool.h) when the
// block's first stretch is queued. The frames' buffer holds the sealed
// form that the seal hands its caller, and goes back to the pool when the
// caller has written it out, or once the block is forgotten and its tasks
// are done; so a writer that seals block after block compresses into memory
// it touched before, and an idle dataset holds none. The copies' buffer goes
// back too, unless the seal hands it to its caller as the block's raw
// payload (finish), which then costs no more than copying the tail: the
// writer's segment gives it to the block cache, so that the first read of a
// block just written finds it decoded. While a block is open it holds a
// little over twice the block's capacity.
//
// Ownership and locking: owned by its data segment and used under the
// dataset's mutex like the segment. The tasks it queued share the block's
// buffers (each reads only its stretch and writes only its slot; the owner
// writes the stretches behind theirs and reads a slot only after taking its
// task), so buffers outlive an owner that moves on (util/ahead_task.h).
// Move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec.h"
#include "util/ahead_task.h"
#include "util/byte_pool.h"
#include "util/bytes.h"
#include "util/error.h"

namespace kelvaran {

inline constexpr std::size_t kSealAheadStretchBytes = 15u << 10;
inline constexpr std::size_t kSealAheadMinStretchBytes = 4u << 10;
static_assert(kSealAheadStretchBytes % 4 == 0 && kSealAheadMinStretchBytes % 4 == 0);
static_assert(kSealAheadMinStretchBytes <= kSealAheadStretchBytes);
inline constexpr std::size_t kSealAheadSearchedAsBytes = 32u << 10;
static_assert(kSealAheadSearchedAsBytes > kSealAheadStretchBytes);
// Levels up to this one compress faster than a writer fills a block, so
// their stretches are longer: half the room left, 16 to 64 KiB.
inline constexpr std::uint8_t kSealAheadFastLevel = 3;
inline constexpr std::size_t kSealAheadFastStretchBytes = 64u << 10;
inline constexpr std::size_t kSealAheadFastMinStretchBytes = 16u << 10;
static_assert(kSealAheadFastStretchBytes % 4 == 0 && kSealAheadFastMinStretchBytes % 4 == 0);
static_assert(kSealAheadFastMinStretchBytes <= kSealAheadFastStretchBytes);

class SealAhead {
 public:
  SealAhead() = default;
  SealAhead(SealAhead&&) noexcept = default;
  SealAhead& operator=(SealAhead&&) noexcept = default;
  SealAhead(const SealAhead&) = delete;
  SealAhead& operator=(const SealAhead&) = delete;

  // After a record was added to the open block: `payload` is the block's
  // raw payload so far, of which the first `settled` bytes (every record but
  // the last) no later write changes; `capacity` is the most a block holds.
  // Queues the next stretch when enough has settled. Only zstd blocks, and
  // only with helpers to run them; a stretch that cannot be queued is left
  // to the seal.
  void offer(ByteSpan payload, std::size_t settled, std::size_t capacity, std::uint8_t level,
             CompressType type);

  // The sealed form of the whole `payload`: the frames compressed ahead,
  // then the rest compressed now (compress_sealed_block), in a buffer off
  // the byte pool (the frames' own when they were compressed ahead), which
  // goes back to it when the caller lets it go. Leaves nothing queued
  // behind. When `raw_copy` is given and the block's stretches were copied
  // ahead, it receives a copy of the whole `payload` made of those copies
  // (each checked against `payload` at the seal) and the tail; otherwise it
  // is left empty.
  Result<PooledBytes> finish(ByteSpan payload, std::uint8_t level, CompressType type,
                             PooledBytes* raw_copy = nullptr);

  // Forgets what was queued: the block is gone or was changed some other way.
  void reset();

  // Bytes of the payload that queued frames cover (tests).
  std::size_t covered() const { return covered_; }

 private:
  // One block's copies and frames, shared with the tasks that compress
  // them: the copies at their payload offsets in `copies`, the frames'
  // slots in `frames`.
  struct Buffers {
    PooledBytes copies;
    PooledBytes frames;
  };
  struct Frame {
    std::size_t at = 0;      // the stretch's offset in the payload and in the copies
    std::size_t length = 0;  // its bytes
    std::size_t slot = 0;    // where its frame is compressed in the frames' buffer
    // Null when the stretch could not be queued: finish() compresses it.
    std::shared_ptr<AheadTask<Result<std::size_t>>> task;
  };

  // The sealed form from the frames queued and the tail behind them, in the
  // frames' buffer; the copies then hold all of `payload`. Throws
  // std::bad_alloc.
  Result<PooledBytes> join(ByteSpan payload, std::uint8_t level, CompressType type);

  std::shared_ptr<Buffers> buffers_;  // null while no stretch is queued
  std::vector<Frame> frames_;         // its capacity is kept across blocks
  std::size_t covered_ = 0;
  std::size_t slots_end_ = 0;  // the end of the last frame's slot
  std::uint8_t level_ = 0;
};

}  // namespace kelvaran
