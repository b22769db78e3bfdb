// Walks that have the next blocks decoded ahead on the helper threads:
// the same records as the plain paths, with the cache on and off, forward
// and backward, and no helper for a read-only opener.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec.h"
#include "support/child_process.h"
#include "support/dataset_fixture.h"
#include "support/helper_threads.h"
#include "util/file.h"
#include "util/thread_pool.h"

namespace kelvaran {
namespace {

using testing::DatasetEnv;
using testing::HeldHelpers;
using testing::noise;
using testing::small_options;
using testing::value_or_throw;

// A decode ahead reads its block's stored bytes from a stretch of the file
// through a descriptor of its own: what it decodes is the block, also when
// the file was unlinked and its first descriptor closed before the decode
// ran; a stretch that reads short decodes to nothing (the walk then reads
// the block itself). The helpers are held, so every decode runs in take().
TEST(DecodeAheadTest, ADecodeReadsItsStretchOfTheFileThroughItsOwnDescriptor) {
  ThreadPool& pool = ThreadPool::process();
  if (pool.helpers() == 0) GTEST_SKIP() << "no helper threads on this machine";
  const Bytes raw = noise(100'000);
  const Bytes stored = value_or_throw(compress_block(raw, 1, CompressType::Zstd), "compress");
  constexpr std::uint64_t kAt = 4096 + 12;
  struct Case {
    const char* name;
    std::uint64_t at;
    bool unlink_first;
    bool decodes;
  };
  const Case cases[] = {
      {"the block's stretch", kAt, false, true},
      {"the file unlinked and closed before the decode", kAt, true, true},
      {"a stretch past the end of the file", kAt + 64, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const Path path = dir.path() / "segment";
    {
      std::ofstream out(path, std::ios::binary);
      out << std::string(kAt, '\0');
      out.write(reinterpret_cast<const char*>(stored.data()),
                static_cast<std::streamsize>(stored.size()));
    }
    std::optional<File> first(value_or_throw(File::open(path, OpenMode::ReadOnly), "open"));
    auto second = std::make_shared<const File>(value_or_throw(first->duplicate(), "duplicate"));
    EXPECT_FALSE(second->writable());
    HeldHelpers helpers(pool);
    std::shared_ptr<DecodeAhead> ahead = DecodeAhead::start(
        BlockKey{1, 2, 3},
        StoredBlock{.file = std::move(second), .at = c.at, .length = stored.size()}, 0, raw.size());
    ASSERT_NE(ahead, nullptr);
    if (c.unlink_first) {
      first.reset();
      std::filesystem::remove(path);
    }
    const DecodedBlock decoded = ahead->take();
    if (!c.decodes) {
      EXPECT_EQ(decoded, nullptr);
      continue;
    }
    ASSERT_NE(decoded, nullptr);
    EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), raw.begin(), raw.end()));
  }
}

// A child forked while every shared helper is in the middle of a task and a
// decode waits in their queue has none of them: its tasks start threads of
// its own, and the parent's decode reports nothing there instead of being
// waited for. Not a concurrency suite: the thread sanitizer cannot start
// threads in a child forked from several.
//
// The helpers are held in tasks that only sleep so that no thread but the
// forking one is inside the allocator at the fork: the address sanitizer's
// runtime does not take its allocator's locks across fork(), and one held
// there by a helper (a thread starting, leaving or decoding) would stay held
// in the child, whose own threads would wait on it forever.
TEST(DecodeAheadForkTest, TheProcessPoolServesAForkedChild) {
  ThreadPool& pool = ThreadPool::process();
  if (pool.helpers() == 0) GTEST_SKIP() << "no helper threads on this machine";
  HeldHelpers helpers(pool);
  ASSERT_EQ(helpers.held(), pool.helpers());
  const Bytes raw = noise(100'000);
  const Bytes stored = value_or_throw(compress_block(raw, 1, CompressType::Zstd), "compress");
  std::shared_ptr<DecodeAhead> parent_decode = DecodeAhead::start(
      BlockKey{1, 2, 3}, StoredBlock{.bytes = PooledBytes::copy_of(stored)}, 0, raw.size());
  ASSERT_NE(parent_decode, nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a deadlock ends the child with SIGALRM
    // The parent's decode never finishes here.
    if (parent_decode->take() != nullptr) testing::child_exit(2, "the parent's decode was served");
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) {
      if (!ThreadPool::process().submit([&] { ran.fetch_add(1); })) {
        testing::child_exit(3, "a task was refused");
      }
    }
    std::shared_ptr<DecodeAhead> own = DecodeAhead::start(
        BlockKey{1, 2, 4}, StoredBlock{.bytes = PooledBytes::copy_of(stored)}, 0, raw.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ran.load() < 10 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ran.load() != 10) testing::child_exit(4, "a task did not run");
    const DecodedBlock decoded = own ? own->take() : nullptr;
    if (!decoded || Bytes(decoded->begin(), decoded->end()) != raw) {
      testing::child_exit(5, "the child's own decode is wrong");
    }
    testing::child_exit(0, "");
  }
  helpers.release();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const DecodedBlock decoded = parent_decode->take();
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(Bytes(decoded->begin(), decoded->end()), raw);
}

// Full blocks of records over several segments, for walks long enough to
// decode ahead.
DatasetHandle filled(const DatasetEnv& env, std::vector<Record>& records) {
  DatasetOptions o = small_options();
  o.data_segment_size = 2u << 20;
  DatasetHandle ds = env.create(o);
  for (std::int64_t ts = 0; ts < 40'000; ++ts) {
    Bytes data = noise(static_cast<std::size_t>(40 + ts % 90), static_cast<std::uint32_t>(ts));
    if (ts % 1000 == 0) data.clear();
    EXPECT_TRUE(ds.write(ts * 2, data));
    records.push_back(Record{ts * 2, std::move(data)});
  }
  // Deletes and rewrites of older records move some of them into later blocks.
  for (std::size_t i = 3; i < records.size(); i += 4000) {
    EXPECT_TRUE(ds.delete_record(records[i].timestamp));
    records[i].data = {0xff};
  }
  std::erase_if(records, [](const Record& r) { return r.data == Bytes{0xff}; });
  for (std::size_t i = 10; i < records.size(); i += 3000) {
    records[i].data = noise(33, 77);
    EXPECT_TRUE(ds.write(records[i].timestamp, records[i].data));
  }
  return ds;
}

std::vector<Record> walk(DatasetHandle& ds, bool backward, bool into) {
  QueryCursor c = value_or_throw(
      ds.query(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
      "query");
  if (backward) c.reverse();
  std::vector<Record> out;
  if (!into) return value_or_throw(std::move(c).collect_all_records(), "collect");
  Record r;
  auto sink = [&](std::int64_t ts, std::size_t n) -> std::uint8_t* {
    static std::uint8_t none;
    r.timestamp = ts;
    r.data.resize(n);
    return n == 0 ? &none : r.data.data();
  };
  while (value_or_throw(c.next_record_into(sink), "next")) out.push_back(r);
  return out;
}

TEST(DecodeAheadWalkConcurrencyTest, WalksDecodingAheadReadWhatThePlainReadsRead) {
  for (const std::uint64_t cache_bytes : {std::uint64_t{64} << 20, std::uint64_t{0}}) {
    SCOPED_TRACE(cache_bytes == 0 ? "cache off" : "cache on");
    DatasetEnv env;
    env.cache = std::make_shared<BlockCache>(cache_bytes);
    std::vector<Record> records;
    DatasetHandle ds = filled(env, records);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<Record> reversed(records.rbegin(), records.rend());
    for (const bool into : {false, true}) {
      SCOPED_TRACE(into ? "copy-once steps" : "record steps");
      // Each walk starts on nothing cached, so every block is decoded.
      ASSERT_TRUE(ds.close_idle());
      env.cache->evict_idle(std::chrono::nanoseconds::zero());
      std::uint64_t before = DecodeAhead::blocks_served();
      EXPECT_EQ(walk(ds, /*backward=*/false, into), records);
      EXPECT_GT(DecodeAhead::blocks_served(), before + 10);
      env.cache->evict_idle(std::chrono::nanoseconds::zero());
      before = DecodeAhead::blocks_served();
      EXPECT_EQ(walk(ds, /*backward=*/true, into), reversed);
      EXPECT_GT(DecodeAhead::blocks_served(), before + 10);
    }
    env.cache->evict_idle(std::chrono::nanoseconds::zero());
    EXPECT_EQ(value_or_throw(ds.query_all(0, std::numeric_limits<std::int64_t>::max()), "all"),
              records);
    for (const Record& r : records) {
      ASSERT_EQ(value_or_throw(ds.read(r.timestamp), "read"), r) << r.timestamp;
    }
    // A read-only opener decodes on its own thread only.
    DatasetHandle reader = env.open(/*read_only=*/true, 8);
    const std::uint64_t before = DecodeAhead::blocks_served();
    EXPECT_EQ(walk(reader, /*backward=*/false, true), records);
    EXPECT_EQ(walk(reader, /*backward=*/true, true), reversed);
    EXPECT_EQ(DecodeAhead::blocks_served(), before);
    ASSERT_TRUE(reader.close());
  }
}

}  // namespace
}  // namespace kelvaran
