// Store-wide cache of decompressed sealed blocks, so that neighbouring reads
// and query cursors do not decompress the same block again. Open raw blocks
// are read from the mapped file and never enter it. One cache serves every
// dataset of a store; a budget of 0 disables it.
//
// Lock order: a dataset's lock, then the cache lock. The cache calls nothing
// else while it holds its lock (apart from releasing block references), and a
// poisoned cache lock is an internal fault.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "util/ahead_task.h"
#include "util/byte_pool.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/file.h"
#include "util/lock.h"

namespace kelvaran {

// The raw payload of one sealed block after decompression: immutable bytes
// shared by the cache, the read that decoded them and (weakly) a cursor's hot
// block. A block outlives its eviction until its last strong holder lets go;
// its memory then goes back to the process's buffer pool, for the next
// decoded block.
using DecodedBlock = std::shared_ptr<const PooledBytes>;
using WeakDecodedBlock = std::weak_ptr<const PooledBytes>;

inline DecodedBlock make_decoded_block(PooledBytes payload) {
  return std::make_shared<const PooledBytes>(std::move(payload));
}
inline DecodedBlock make_decoded_block(ByteSpan payload) {
  return make_decoded_block(PooledBytes::copy_of(payload));
}

// (dataset cache id = its store identifier, data segment start offset, block
// offset within that segment).
struct BlockKey {
  std::uint64_t cache_id = 0;
  std::uint64_t segment_start = 0;
  std::uint64_t block_offset = 0;
  friend bool operator==(const BlockKey&, const BlockKey&) = default;
};

struct BlockKeyHash {
  std::size_t operator()(const BlockKey& key) const noexcept;
};

// Bytes charged per entry on top of the decoded length; covers the map's own
// overhead, which is not counted otherwise.
inline constexpr std::uint64_t kCacheEntryOverhead = 96;
// An eviction pass frees down to this share of the budget, so that passes
// are batched rather than run on every insertion.
inline constexpr double kCacheEvictionTarget = 0.85;

class BlockCache {
 public:
  // `max_memory` is the budget in bytes, fixed for the cache's life; 0
  // disables the cache: every operation returns at once without effect and
  // without taking the lock.
  explicit BlockCache(std::uint64_t max_memory) : max_memory_(max_memory) {}
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  std::uint64_t max_memory() const { return max_memory_; }
  bool enabled() const { return max_memory_ != 0; }

  // The cached block, its last access renewed; null on a miss.
  DecodedBlock get(const BlockKey& key);
  // The same, for a read that goes on to the `length` bytes at `at` of the
  // block: a hit starts fetching their lines before it renews the entry and
  // releases the lock, so the read's wait for them overlaps that work. The
  // bytes past the block's end are not fetched.
  DecodedBlock get(const BlockKey& key, std::size_t at, std::size_t length);

  // Caches `block` under `key` and returns the block the cache holds for the
  // key afterwards: the one already cached (whose last access is left as it
  // was; `block` is released), else `block`. Null when the cache is disabled
  // (or `block` is null); the caller then goes on with its own block.
  //
  // When the new entry would overflow the budget, the least recently
  // accessed entries are evicted first until the entries plus the new one
  // fit in 85 % of the budget; a block larger than that alone empties the
  // cache and is then stored on its own, possibly above the budget.
  DecodedBlock insert(const BlockKey& key, DecodedBlock block);

  // Drops the entry of a block that a write made stale; whether there was one.
  bool remove(const BlockKey& key);

  // Drops every entry of one dataset (on its close); how many.
  std::uint64_t remove_dataset(std::uint64_t cache_id);

  // Drops every entry whose last access is at least `timeout` ago (a zero
  // timeout empties the cache); how many.
  std::uint64_t evict_idle(std::chrono::nanoseconds timeout);

  // Whether `key` is cached, leaving its last access as it was.
  bool contains(const BlockKey& key);

  // Sum of the charged sizes (decoded length + 96) of the entries.
  std::uint64_t charged_bytes();
  std::size_t entry_count();

  // The budget share an eviction pass frees down to: max_memory * 0.85,
  // truncated (saturating).
  static std::uint64_t eviction_target(std::uint64_t max_memory);

 private:
  friend class BlockCacheTestPeer;

  struct Entry {
    BlockKey key;
    std::uint64_t charged = 0;
    DecodedBlock block;
    MonoTime last_access;
  };
  // Entries in order of last access, oldest first. Every access sets the
  // entry's last access to the (coarse) monotonic now and moves it to the back, so the
  // order is the one a sort by last access would give, without sorting; the
  // running total spares re-summing the entries on every insertion.
  struct State {
    std::list<Entry> by_access;
    std::unordered_map<BlockKey, std::list<Entry>::iterator, BlockKeyHash> index;
    std::uint64_t charged = 0;
  };

  // Evicts oldest entries until at least `need` bytes are freed or none are left.
  static void evict_oldest(State& state, std::uint64_t need);
  static void erase(State& state, std::list<Entry>::iterator it);

  const std::uint64_t max_memory_;
  // Taken by every operation, lookups included: a hit updates the entry, so
  // nothing would share a reader-writer lock.
  Mutex<State> state_{"block cache"};
};

// Where a decode ahead finds the stored bytes of its block: `length` bytes
// at `at` of `file`, read on the helper through a descriptor of the task's
// own (let go right after the read), so that neither the read nor a copy
// weighs on the walk and the helper never touches the segment's mapping
// (which may move or go); or, without a file, the bytes in hand. A sealed
// block's bytes never change while its file is in use; a read that comes
// back short fails the decode.
struct StoredBlock {
  std::shared_ptr<const File> file;
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  PooledBytes bytes;  // used when `file` is null
};

// One sealed block decoded on a helper thread (util/thread_pool.h) while a
// walk serves the block before it: an AheadTask (util/ahead_task.h) over the
// block's stored bytes. The walk that started it holds it; the helper holds
// it only weakly, so a walk that moves on or ends lets a decode that has not
// begun go undone. The helper touches nothing of the dataset.
class DecodeAhead {
 public:
  // Queues the decode of `stored` (as decompress_block_pooled would decode
  // it) for `key` on the shared helpers; null when it could not be queued.
  static std::shared_ptr<DecodeAhead> start(const BlockKey& key, StoredBlock stored,
                                            std::uint8_t compress_type, std::uint64_t max_raw);

  DecodeAhead(const BlockKey& key, std::shared_ptr<AheadTask<DecodedBlock>> task)
      : key_(key), task_(std::move(task)) {}
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  const BlockKey& key() const { return key_; }
  // The decoded block, waiting while a helper is decoding it and decoding
  // it on the calling thread when none has begun; null when the decode
  // failed (the caller's own read then meets the error), on a second call,
  // and in a child forked since the start (the caller decodes it itself).
  DecodedBlock take();

  // How many blocks take() has handed out in this process (tests, benchmarks).
  static std::uint64_t blocks_served();

 private:
  const BlockKey key_;
  const std::shared_ptr<AheadTask<DecodedBlock>> task_;
};

}  // namespace kelvaran
