/*
 * Keeps decoded blocks in a memory-bounded LRU keyed by dataset, segment and block offset, and
 * decodes blocks ahead on background tasks. One locked State holds a list ordered oldest first and
 * a hash index of iterators into it; a hit or an insert puts its entry at the back, so eviction
 * takes from the front. charged sums each entry's block size plus kCacheEntryOverhead and changes
 * only in insert and erase. A disabled cache answers with null, false or 0 without locking.
 */
#include "cache.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "codec.h"
#include "util/checked.h"
#include "util/prefetch.h"

namespace kelvaran {

namespace {

// Process-wide count of decode-ahead blocks handed out by take; relaxed ordering, since it only
// counts.
std::atomic<std::uint64_t> g_ahead_served{0};

// 2^64 as a double: the first value that no longer fits in u64.
constexpr double kU64Limit = 18446744073709551616.0;

}  // namespace

std::size_t BlockKeyHash::operator()(const BlockKey& key) const noexcept {
  // 64-bit multiplicative mixing of the three members.
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h = key.cache_id * kMul;
  h = (h ^ (h >> 29) ^ key.segment_start) * kMul;
  h = (h ^ (h >> 29) ^ key.block_offset) * kMul;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

std::uint64_t BlockCache::eviction_target(std::uint64_t max_memory) {
  double target = static_cast<double>(max_memory) * kCacheEvictionTarget;
  // A product at or above 2^64 saturates here instead of being converted, which would be undefined
  // for a double that large.
  if (!(target < kU64Limit)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(target);
}

// The two per-read operations take the scoped lock, which costs less.
DecodedBlock BlockCache::get(const BlockKey& key) { return get(key, 0, 0); }

DecodedBlock BlockCache::get(const BlockKey& key, std::size_t at, std::size_t length) {
  if (!enabled()) return nullptr;
  return state_.with_or_fault([&](State& state) -> DecodedBlock {
    auto found = state.index.find(key);
    if (found == state.index.end()) return nullptr;
    auto it = found->second;
    const PooledBytes& bytes = *it->block;
    // An `at` past the block skips the prefetch, and the length is clamped to the bytes left in
    // it.
    if (at < bytes.size()) {
      prefetch_lines(reinterpret_cast<std::uintptr_t>(bytes.data()) + at,
                     std::min(length, bytes.size() - at));
    }
    it->last_access = mono_coarse_now();
    // splice relinks the node at the most recent end without allocating, and the iterator the
    // index holds stays valid.
    state.by_access.splice(state.by_access.end(), state.by_access, it);
    return it->block;
  });
}

DecodedBlock BlockCache::insert(const BlockKey& key, DecodedBlock block) {
  if (!enabled() || block == nullptr) return nullptr;
  // The entry's list node and index node are made before the lock: running
  // out of memory under it would poison it, and every later read of the
  // store with it. Only the index's growth can still fail under the lock;
  // the block then stays uncached and the caller goes on with its own.
  const std::uint64_t size = saturating_add<std::uint64_t>(block->size(), kCacheEntryOverhead);
  std::list<Entry> node;
  node.push_back(Entry{key, size, block, MonoTime{}});
  decltype(State::index) scratch;
  scratch.emplace(key, node.begin());
  auto index_node = scratch.extract(scratch.begin());
  return state_.with_or_fault([&](State& state) -> DecodedBlock {
    if (auto found = state.index.find(key); found != state.index.end()) {
      // An existing entry wins: the caller gets the cached block instead of its own, and the
      // prepared nodes are freed when insert returns.
      return found->second->block;
    }
    const std::uint64_t total = state.charged;
    if (saturating_add(total, size) > max_memory_) {
      const std::uint64_t target = eviction_target(max_memory_);
      // Example with a target of 900 and max 1000: charged 950 plus size 100 exceeds 1000, allowed
      // is 800, so at least 150 bytes of oldest entries go; a block larger than the target makes
      // allowed 0 and empties the cache.
      const std::uint64_t allowed = size > target ? 0 : target - size;
      if (total > allowed) evict_oldest(state, total - allowed);
    }
    try {
      // The index insert comes before the splice and the charge, so a failure leaves list and
      // charge unchanged, though entries evicted above stay evicted.
      state.index.insert(std::move(index_node));
    } catch (const std::bad_alloc&) {
      return block;
    }
    node.front().last_access = mono_coarse_now();
    // The index node's iterator was taken from `node`; after the splice it refers to the same
    // element, now inside by_access.
    state.by_access.splice(state.by_access.end(), node);
    state.charged = saturating_add(state.charged, size);
    return block;
  });
}

bool BlockCache::remove(const BlockKey& key) {
  if (!enabled()) return false;
  auto state = state_.lock_or_fault();
  auto found = state->index.find(key);
  if (found == state->index.end()) return false;
  erase(*state, found->second);
  return true;
}

std::uint64_t BlockCache::remove_dataset(std::uint64_t cache_id) {
  if (!enabled()) return 0;
  auto state = state_.lock_or_fault();
  std::uint64_t removed = 0;
  for (auto it = state->by_access.begin(); it != state->by_access.end();) {
    // next is taken before erase, which invalidates `it`.
    auto next = std::next(it);
    if (it->key.cache_id == cache_id) {
      erase(*state, it);
      ++removed;
    }
    it = next;
  }
  return removed;
}

std::uint64_t BlockCache::evict_idle(std::chrono::nanoseconds timeout) {
  if (!enabled()) return 0;
  auto state = state_.lock_or_fault();
  const MonoTime now = mono_now();
  std::uint64_t removed = 0;
  // A full scan rather than a walk of the oldest prefix: it stays right even
  // for an entry whose last access lies after `now`.
  for (auto it = state->by_access.begin(); it != state->by_access.end();) {
    auto next = std::next(it);
    auto idle = now - it->last_access;
    if (idle < std::chrono::nanoseconds::zero()) idle = std::chrono::nanoseconds::zero();
    // After the clamp idle is never negative, so a zero timeout evicts every entry.
    if (idle >= timeout) {
      erase(*state, it);
      ++removed;
    }
    it = next;
  }
  return removed;
}

bool BlockCache::contains(const BlockKey& key) {
  if (!enabled()) return false;
  return state_.with_or_fault([&](State& state) { return state.index.contains(key); });
}

std::uint64_t BlockCache::charged_bytes() {
  if (!enabled()) return 0;
  return state_.lock_or_fault()->charged;
}

std::size_t BlockCache::entry_count() {
  if (!enabled()) return 0;
  return state_.lock_or_fault()->index.size();
}

void BlockCache::evict_oldest(State& state, std::uint64_t need) {
  std::uint64_t freed = 0;
  while (freed < need && !state.by_access.empty()) {
    auto oldest = state.by_access.begin();
    // Whole entries go, so freed may overshoot need; an empty list ends the loop even when need is
    // not met.
    freed = saturating_add(freed, oldest->charged);
    erase(state, oldest);
  }
}

void BlockCache::erase(State& state, std::list<Entry>::iterator it) {
  // The key is read before the list erase destroys the entry, hence index before list.
  state.charged -= it->charged;
  state.index.erase(it->key);
  state.by_access.erase(it);
}

std::shared_ptr<DecodeAhead> DecodeAhead::start(const BlockKey& key, StoredBlock stored,
                                                std::uint8_t compress_type, std::uint64_t max_raw) {
  try {
    // The stored block is the task's alone; a failed read or decode gives null.
    auto input = std::make_shared<StoredBlock>(std::move(stored));
    auto task = AheadTask<DecodedBlock>::start([input, compress_type, max_raw]() -> DecodedBlock {
      DecodedBlock decoded;
      try {
        bool read = true;
        if (input->file) {
          PooledBytes bytes = PooledBytes::with_capacity(input->length);
          const Result<std::size_t> got =
              input->file->read_at(input->at, {bytes.data(), input->length});
          read = got && *got == input->length;
          // A failed or short read leaves an empty buffer and skips decoding, so the task yields
          // null.
          bytes.set_size(read ? input->length : 0);
          input->bytes = std::move(bytes);
          input->file.reset();
        }
        if (read) {
          Result<PooledBytes> raw = decompress_block_pooled(input->bytes, compress_type, max_raw);
          if (raw) decoded = make_decoded_block(std::move(*raw));
        }
      } catch (const std::bad_alloc&) {
      }
      *input = StoredBlock();
      return decoded;
    });
    if (!task) return nullptr;
    return std::make_shared<DecodeAhead>(key, std::move(task));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

DecodedBlock DecodeAhead::take() {
  std::optional<DecodedBlock> decoded = task_->take();
  // A missing result and a failed decode both give null and leave the counter unchanged.
  if (!decoded || !*decoded) return nullptr;
  g_ahead_served.fetch_add(1, std::memory_order_relaxed);
  return std::move(*decoded);
}

std::uint64_t DecodeAhead::blocks_served() {
  return g_ahead_served.load(std::memory_order_relaxed);
}

}  // namespace kelvaran
