/*
 * Tests BlockCache, which keeps decoded blocks under a byte budget, keyed by dataset cache id,
 * segment start and block offset, and charges each entry its decoded length plus a fixed overhead
 * of 96 bytes. An insert that overflows the budget evicts the entries with the oldest last access
 * until what stays plus the new block fits within 85 % of the budget; a zero budget turns the
 * cache off. Access times come from the injected ManualClock. BlockCacheTestPeer reads private
 * state to poison the lock, check totals and list keys without renewing access. ReferenceCache
 * restates the eviction rule naively for a randomized comparison, and a threaded run checks that
 * totals stay consistent.
 */
#include "cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

namespace kelvaran {

class BlockCacheTestPeer {
 public:
  // Throwing while the guard is held leaves the lock poisoned; the fault is caught so that only
  // the poison remains.
  static void poison(BlockCache& cache) {
    try {
      auto g = cache.state_.lock_or_fault();
      internal_fault("fault while holding the cache");
    } catch (const InternalFault&) {
    }
  }
  // The running total and the index agree with the entries themselves.
  static void expect_consistent(BlockCache& cache) {
    auto state = cache.state_.lock_or_fault();
    std::uint64_t sum = 0;
    for (const auto& e : state->by_access) sum += e.charged;
    EXPECT_EQ(state->charged, sum);
    // Equal sizes mean the key index and the access-ordered list hold the same entries.
    EXPECT_EQ(state->index.size(), state->by_access.size());
  }
  // Block offsets of the entries, ascending, without renewing any access.
  static std::vector<std::uint64_t> offsets(BlockCache& cache) {
    auto state = cache.state_.lock_or_fault();
    std::vector<std::uint64_t> out;
    for (const auto& e : state->by_access) out.push_back(e.key.block_offset);
    std::sort(out.begin(), out.end());
    return out;
  }
};

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Segment start is always 0, so keys differ only by offset and cache id.
BlockKey key(std::uint64_t offset, std::uint64_t cache_id = 1) { return {cache_id, 0, offset}; }

// A block whose entry is charged exactly `charged` bytes.
DecodedBlock charged(std::uint64_t charged) {
  // Subtracts the fixed overhead, so the argument must be at least kCacheEntryOverhead or the size
  // wraps.
  return make_decoded_block(Bytes(charged - kCacheEntryOverhead, 0xab));
}

class BlockCacheTest : public ::testing::Test {
 protected:
  // Each step is one distinct instant, so last-access order is unambiguous.
  void step() { clock_.advance(std::chrono::milliseconds(1)); }
  void insert(BlockCache& cache, std::uint64_t offset, std::uint64_t size) {
    step();
    // insert returns the block the cache kept, which is non-null whenever the cache is enabled.
    ASSERT_NE(cache.insert(key(offset), charged(size)), nullptr);
  }
  // Each probe is a lookup, so calling this renews the access time of every held key, lowest
  // offset first.
  static std::vector<std::uint64_t> held(BlockCache& cache, std::uint64_t up_to) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t o = 0; o <= up_to; ++o) {
      if (cache.get(key(o)) != nullptr) out.push_back(o);
    }
    return out;
  }

  ManualClock clock_;
  ScopedClock scoped_{clock_};
};

TEST_F(BlockCacheTest, ZeroBudgetStoresNothingAndEveryOperationIsANoOp) {
  BlockCache cache(0);
  DecodedBlock block = charged(200);
  EXPECT_FALSE(cache.enabled());
  EXPECT_EQ(cache.insert(key(0), block), nullptr);
  // A use count of 1 means the cache kept no reference.
  EXPECT_EQ(block.use_count(), 1) << "a disabled cache must not keep the block";
  EXPECT_EQ(cache.get(key(0)), nullptr);
  EXPECT_FALSE(cache.remove(key(0)));
  EXPECT_EQ(cache.remove_dataset(1), 0u);
  EXPECT_EQ(cache.evict_idle(nanoseconds::zero()), 0u);
  EXPECT_EQ(cache.charged_bytes(), 0u);
  // Not even a poisoned lock is consulted: nothing takes it.
  BlockCacheTestPeer::poison(cache);
  EXPECT_EQ(cache.get(key(0)), nullptr);
}

TEST_F(BlockCacheTest, EachEntryIsChargedItsDecodedLengthPlusFixedOverhead) {
  BlockCache cache(1 << 20);
  step();
  cache.insert(key(0), make_decoded_block(Bytes{}));
  // An empty block is charged only the overhead; a 1000-byte block is charged 1096.
  EXPECT_EQ(cache.charged_bytes(), 96u);
  step();
  cache.insert(key(1), make_decoded_block(Bytes(1000)));
  EXPECT_EQ(cache.charged_bytes(), 96u + 1096u);
  EXPECT_TRUE(cache.remove(key(0)));
  EXPECT_EQ(cache.charged_bytes(), 1096u);
  EXPECT_EQ(cache.entry_count(), 1u);
}

TEST_F(BlockCacheTest, AHitSharesTheCachedBytesInsteadOfCopying) {
  BlockCache cache(1 << 20);
  DecodedBlock block = charged(500);
  // insert returns the stored block itself, and get returns the same pointer, not a copy.
  EXPECT_EQ(cache.insert(key(0), block), block);
  EXPECT_EQ(cache.get(key(0)).get(), block.get());
  EXPECT_EQ(cache.get(key(0, /*cache_id=*/2)), nullptr);
  EXPECT_EQ(cache.get(BlockKey{1, 4096, 0}), nullptr) << "segment start is part of the key";
}

TEST_F(BlockCacheTest, OverflowEvictsOldestUntilTheNewBlockFitsUnderEightyFivePercent) {
  // Budget 1000, entries of 400: the third overflows (1200); 850 - 400 = 450
  // may stay, so 350 must go: the oldest entry alone frees enough.
  BlockCache cache(1000);
  insert(cache, 0, 400);
  insert(cache, 1, 400);
  insert(cache, 2, 400);
  EXPECT_EQ(cache.charged_bytes(), 800u);
  // Key 0, the oldest, went; 800 bytes remain.
  EXPECT_EQ(held(cache, 2), (std::vector<std::uint64_t>{1, 2}));
}

// Trace: 990 held plus 110 is 1100, above 1000; 850 - 110 leaves 740 that may stay, so at least
// 250 must go, which takes the three oldest (330), leaving 660 plus the new 110.
TEST_F(BlockCacheTest, OnePassFreesDownToTheTargetNotJustEnoughForTheNewBlock) {
  BlockCache cache(1000);
  for (std::uint64_t i = 0; i < 9; ++i) insert(cache, i, 110);  // 990 held
  insert(cache, 9, 110);  // 1100 > 1000: keep at most 850 - 110 = 740
  EXPECT_LE(cache.charged_bytes(), 850u);
  EXPECT_EQ(cache.charged_bytes(), 6u * 110u + 110u);
  EXPECT_EQ(held(cache, 9), (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(BlockCacheTest, InsertionsThatFitTheBudgetEvictNothing) {
  BlockCache cache(1000);
  insert(cache, 0, 500);
  // Overflow needs a total strictly above the budget.
  insert(cache, 1, 500);  // exactly the budget: no overflow
  EXPECT_EQ(cache.charged_bytes(), 1000u);
  EXPECT_EQ(cache.entry_count(), 2u);
}

TEST_F(BlockCacheTest, ABlockLargerThanTheTargetEmptiesTheCacheAndStaysAlone) {
  BlockCache cache(1000);
  insert(cache, 0, 100);
  insert(cache, 1, 100);
  // 900 is above the 850 target, so no old entry may stay at all.
  insert(cache, 2, 900);  // 1100 > 1000, 900 > 850
  EXPECT_EQ(held(cache, 2), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(cache.charged_bytes(), 900u);
  insert(cache, 3, 1500);  // above the whole budget: still stored, alone
  EXPECT_EQ(held(cache, 3), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(cache.charged_bytes(), 1500u);
}

TEST_F(BlockCacheTest, ReinsertingACachedKeyReturnsTheCachedBlockAndKeepsItsAge) {
  BlockCache cache(1000);
  DecodedBlock first = charged(400);
  step();
  cache.insert(key(0), first);
  insert(cache, 1, 400);
  step();
  DecodedBlock second = charged(400);
  // The cached block wins; the offered one is dropped, and the charge and the access time stay
  // unchanged.
  EXPECT_EQ(cache.insert(key(0), second), first);
  EXPECT_EQ(second.use_count(), 1) << "the offered block is released";
  EXPECT_EQ(cache.charged_bytes(), 800u);
  // Key 0 is still the oldest, so the next overflow evicts it.
  insert(cache, 2, 400);
  EXPECT_EQ(held(cache, 2), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(BlockCacheTest, ALookupHitProtectsABlockFromEvictionOfNewerOnes) {
  BlockCache cache(1000);
  insert(cache, 0, 400);
  insert(cache, 1, 400);
  step();
  // The hit makes key 0 newer than key 1, so the overflow below evicts key 1.
  ASSERT_NE(cache.get(key(0)), nullptr);
  insert(cache, 2, 400);
  EXPECT_EQ(cache.get(key(1)), nullptr);
  EXPECT_NE(cache.get(key(0)), nullptr);
}

// The lookup that fetches a record's lines ahead is a lookup all the same,
// wherever the range lies: inside the block, running past its end, starting
// at or far past it, of any length.
TEST_F(BlockCacheTest, APrefetchingLookupHitsMissesAndRenewsAsALookup) {
  // Decoded length of an entry charged 400 bytes.
  constexpr std::size_t kSize = 400 - kCacheEntryOverhead;
  // Ranges reach past the block, start at or beyond its end, or make at + length overflow; a
  // lookup must hit or miss the same way for each.
  const std::pair<std::size_t, std::size_t> ranges[] = {
      {0, 0},       {0, 128},      {kSize - 4, 128},     {kSize, 64},
      {8, 1 << 20}, {8, SIZE_MAX}, {SIZE_MAX, SIZE_MAX},
  };
  for (const auto& [at, length] : ranges) {
    SCOPED_TRACE(testing::Message() << "at " << at << ", length " << length);
    BlockCache cache(1000);
    insert(cache, 0, 400);
    insert(cache, 1, 400);
    step();
    EXPECT_EQ(cache.get(key(9), at, length), nullptr);
    const DecodedBlock hit = cache.get(key(0), at, length);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->size(), kSize);
    insert(cache, 2, 400);
    EXPECT_EQ(cache.get(key(1)), nullptr) << "the hit renewed key 0, so key 1 went";
    EXPECT_EQ(cache.get(key(0)), hit);
  }
  BlockCache disabled(0);
  EXPECT_EQ(disabled.get(key(0), 0, 128), nullptr);
}

TEST_F(BlockCacheTest, AnEvictedBlockStaysAliveForItsReaders) {
  BlockCache cache(1000);
  step();
  // The reader holds a strong reference; hot watches without keeping the block alive.
  DecodedBlock reader = cache.insert(key(0), charged(400));
  WeakDecodedBlock hot = reader;
  insert(cache, 1, 400);
  // 1200 bytes overflow the budget, so key 0, the oldest, is evicted.
  insert(cache, 2, 400);
  ASSERT_EQ(cache.get(key(0)), nullptr);
  EXPECT_EQ(hot.lock(), reader);
  reader.reset();
  // Once the last reader drops its reference, the evicted block is freed.
  EXPECT_TRUE(hot.expired());
}

TEST_F(BlockCacheTest, RemoveDropsOnlyTheGivenKey) {
  BlockCache cache(1 << 20);
  insert(cache, 0, 200);
  insert(cache, 1, 200);
  EXPECT_TRUE(cache.remove(key(0)));
  EXPECT_FALSE(cache.remove(key(0)));
  EXPECT_EQ(held(cache, 1), (std::vector<std::uint64_t>{1}));
}

TEST_F(BlockCacheTest, RemovingADatasetLeavesOtherDatasetsBlocks) {
  BlockCache cache(1 << 20);
  for (std::uint64_t id : {1, 2, 1, 3, 1}) {
    step();
    // Offsets are the running entry count: id 1 sits at offsets 0, 2 and 4, id 2 at 1 and id 3 at
    // 3.
    cache.insert(BlockKey{id, 0, cache.entry_count()}, charged(200));
  }
  // Three entries of 200 go; 400 bytes remain for ids 2 and 3.
  EXPECT_EQ(cache.remove_dataset(1), 3u);
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(cache.charged_bytes(), 400u);
  EXPECT_EQ(cache.remove_dataset(1), 0u);
  EXPECT_NE(cache.get(BlockKey{2, 0, 1}), nullptr);
  EXPECT_NE(cache.get(BlockKey{3, 0, 3}), nullptr);
}

TEST_F(BlockCacheTest, IdleEvictionRemovesEntriesIdleForAtLeastTheTimeout) {
  const nanoseconds timeout = seconds(1800);
  BlockCache cache(1 << 20);
  // Keys 0 and 1 are inserted at 1 ms and 2 ms.
  insert(cache, 0, 200);
  insert(cache, 1, 200);
  clock_.advance(seconds(1000));
  ASSERT_NE(cache.get(key(1)), nullptr);  // read 800 s before the check below
  // Now is 1800 s + 1 ms - 1 ns, so key 0 (last access 1 ms) has been idle for 1 ns less than 1800
  // s and key 1 for about 800 s.
  clock_.advance(seconds(800) - std::chrono::milliseconds(1) - nanoseconds(1));
  EXPECT_EQ(cache.evict_idle(timeout), 0u) << "one nanosecond short of the timeout";
  clock_.advance(nanoseconds(1));
  // Idle time equal to the timeout counts, so key 0 goes and key 1 stays.
  EXPECT_EQ(cache.evict_idle(timeout), 1u) << "exactly the timeout evicts";
  EXPECT_EQ(held(cache, 1), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(cache.charged_bytes(), 200u);
}

TEST_F(BlockCacheTest, IdleEvictionWithZeroTimeoutEmptiesTheCache) {
  BlockCache cache(1 << 20);
  insert(cache, 0, 200);
  insert(cache, 1, 200);
  // Every entry is idle for at least zero time.
  EXPECT_EQ(cache.evict_idle(nanoseconds::zero()), 2u);
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.charged_bytes(), 0u);
}

// The target is the budget converted to double, times 0.85, truncated toward zero.
TEST(BlockCacheTarget, IsEightyFivePercentInDoublePrecisionTruncated) {
  EXPECT_EQ(BlockCache::eviction_target(0), 0u);
  EXPECT_EQ(BlockCache::eviction_target(1000), 850u);
  // 0.85 truncates to 0.
  EXPECT_EQ(BlockCache::eviction_target(1), 0u);
  // 228170137.6 truncates to 228170137.
  EXPECT_EQ(BlockCache::eviction_target(268435456), 228170137u);
  // UINT64_MAX rounds up to 2^64 as a double, so the expected value is built the same way.
  EXPECT_EQ(BlockCache::eviction_target(UINT64_MAX),
            static_cast<std::uint64_t>(18446744073709551616.0 * 0.85));
}

// Unlike the zero-budget case, an enabled cache takes the lock on every call and throws.
TEST(BlockCachePoison, APoisonedLockIsAnInternalFaultForEveryOperation) {
  BlockCache cache(1000);
  BlockCacheTestPeer::poison(cache);
  EXPECT_THROW(cache.get(key(0)), InternalFault);
  EXPECT_THROW(cache.insert(key(0), charged(200)), InternalFault);
  EXPECT_THROW(cache.remove(key(0)), InternalFault);
  EXPECT_THROW(cache.remove_dataset(1), InternalFault);
  EXPECT_THROW(cache.evict_idle(seconds(1)), InternalFault);
  try {
    cache.get(key(0));
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "block cache lock poisoned");
  }
}

// The straightforward form of the eviction rule: sum every entry afresh, sort
// all entries by last access (stable), evict oldest first. The cache must
// evict the same entries in every situation.
class ReferenceCache {
 public:
  // Entries map a key to its charged size and last access time.
  explicit ReferenceCache(std::uint64_t max) : max_(max) {}
  void insert(std::uint64_t k, std::uint64_t size, std::int64_t now) {
    // A duplicate insert changes nothing, not even the access time.
    if (entries_.contains(k)) return;
    std::uint64_t total = 0;
    for (const auto& [_, e] : entries_) total += e.first;
    // Evicts only when the new total is strictly above the budget.
    if (total + size > max_) {
      std::uint64_t target = static_cast<std::uint64_t>(static_cast<double>(max_) * 0.85);
      // A block above the target leaves no room for any other entry.
      std::uint64_t allowed = size > target ? 0 : target - size;
      // If what is held already fits within what may stay, nothing is evicted.
      if (total > allowed) {
        std::vector<std::pair<std::int64_t, std::uint64_t>> by_age;
        for (const auto& [key, e] : entries_) by_age.emplace_back(e.second, key);
        // Stable sort by access time, oldest first.
        std::stable_sort(by_age.begin(), by_age.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::uint64_t freed = 0;
        for (const auto& [_, key] : by_age) {
          // Stops as soon as the freed bytes cover the excess over what may stay.
          if (freed >= total - allowed) break;
          freed += entries_[key].first;
          entries_.erase(key);
        }
      }
    }
    // The new entry is stored even when it alone exceeds the budget.
    entries_[k] = {size, now};
  }
  // A hit renews the access time; a miss changes nothing.
  void get(std::uint64_t k, std::int64_t now) {
    if (auto it = entries_.find(k); it != entries_.end()) it->second.second = now;
  }
  void remove(std::uint64_t k) { entries_.erase(k); }
  void evict_idle(std::int64_t timeout, std::int64_t now) {
    // The same rule as the cache: idle time at or above the timeout evicts.
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.second >= timeout; });
  }
  std::vector<std::uint64_t> keys() const {
    std::vector<std::uint64_t> out;
    for (const auto& [k, _] : entries_) out.push_back(k);
    return out;
  }

 private:
  std::uint64_t max_;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::int64_t>> entries_;  // size, access
};

TEST_F(BlockCacheTest, EvictsExactlyWhatSortingEveryEntryByLastAccessWould) {
  constexpr std::uint64_t kBudget = 10000;
  constexpr std::uint64_t kKeys = 64;
  BlockCache cache(kBudget);
  ReferenceCache reference(kBudget);
  // A fixed seed makes any failing op reproducible.
  std::mt19937_64 rng(20240611);
  std::int64_t now = 0;
  for (int op = 0; op < 20000; ++op) {
    // One nanosecond per op gives every access its own instant, so the two caches agree on the age
    // order.
    clock_.advance(nanoseconds(1));
    ++now;
    std::uint64_t k = rng() % kKeys;
    switch (rng() % 10) {
      case 0:
        cache.remove(key(k));
        reference.remove(k);
        break;
      case 1:
        // Idle eviction runs on about one in twenty of these ops, so entries live long enough to
        // overflow the budget.
        if (rng() % 20 == 0) {
          cache.evict_idle(nanoseconds(200));
          reference.evict_idle(200, now);
        }
        break;
      case 2:
      case 3:
      case 4:
        cache.get(key(k));
        reference.get(k, now);
        break;
      default: {
        // Mostly small blocks, now and then one above the target.
        std::uint64_t size = rng() % 50 == 0 ? 8600 + rng() % 3000 : 96 + rng() % 2000;
        // Sizes start at 96, so charged() never underflows.
        cache.insert(key(k), charged(size));
        reference.insert(k, size, now);
      }
    }
    // Both lists are in ascending key order, so the two caches must hold exactly the same keys
    // after every op.
    ASSERT_EQ(BlockCacheTestPeer::offsets(cache), reference.keys()) << "after op " << op;
  }
  BlockCacheTestPeer::expect_consistent(cache);
}

TEST(BlockCacheConcurrency, ThreadsInsertingAndReadingKeepTheCacheConsistent) {
  BlockCache cache(64 * 1024);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 5000; ++i) {
        // Two threads share each cache id, and offsets repeat within 200, so inserts race on the
        // same keys.
        BlockKey k{t % 2 + 1, 0, rng() % 200};
        if (rng() % 2 == 0) {
          DecodedBlock offered = make_decoded_block(Bytes(rng() % 4000, 0x5a));
          DecodedBlock kept = cache.insert(k, offered);
          ASSERT_NE(kept, nullptr);
        } else if (DecodedBlock hit = cache.get(k)) {
          // Every block ever offered holds only 0x5a bytes, so any other byte in a hit would be
          // torn or mixed data.
          ASSERT_TRUE(std::all_of(hit->begin(), hit->end(), [](auto b) { return b == 0x5a; }));
        }
        // Dataset removal interleaves with the other threads' inserts and lookups.
        if (i % 1000 == 999) cache.remove_dataset(t % 2 + 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  BlockCacheTestPeer::expect_consistent(cache);
  const std::size_t count = cache.entry_count();
  // A zero timeout must remove exactly the counted entries and bring the charge back to zero.
  EXPECT_EQ(cache.evict_idle(nanoseconds::zero()), count);
  EXPECT_EQ(cache.charged_bytes(), 0u);
}

}  // namespace
}  // namespace kelvaran
