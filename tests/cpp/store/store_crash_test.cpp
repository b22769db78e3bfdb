// A writer process killed at random points: after each kill the store opens,
// every file opens, and every record a completed flush covered reads back.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/store_fixture.h"

namespace kelvaran {
namespace {

using testing::fork_writer;
using testing::kill_and_reap;
using testing::noise;
using testing::open_store;
using testing::small_store_config;
using testing::TempDir;

constexpr int kDatasets = 3;
constexpr int kRounds = 20;
constexpr std::int64_t kFlushEvery = 25;

std::string name_of(int i) { return "ds" + std::to_string(i); }

// The record each (dataset, timestamp) holds: sizes vary from a few bytes to
// sealed blocks of their own, some compressing well and some not at all (a
// 300 KiB one must grow a segment that starts at 64 KiB several times), so
// segments grow and roll over.
Bytes expected(int ds, std::int64_t ts) {
  const auto seed = static_cast<std::uint32_t>(ds * 1'000'003 + ts);
  if (ts % 97 == 0) return testing::sealed_record(static_cast<std::uint8_t>(seed));
  if (ts % 89 == 0) return noise(300u << 10, seed);
  return noise(16 + (seed % 3000), seed);
}

// Progress note from the writer: dataset i is flushed up to `ts`.
struct Covered {
  std::int32_t ds;
  std::int64_t ts;
};

[[noreturn]] void writer(const Path& dir, int pipe_fd) {
  auto store = Store::open(dir, small_store_config()
                                    .enable_background_thread(true)
                                    .flush_interval(Duration{0, 5'000'000})
                                    .build());
  if (!store) ::_exit(2);
  std::array<DatasetHandle*, kDatasets> handles{};
  std::vector<DatasetHandle> owned;
  owned.reserve(kDatasets);
  std::array<std::int64_t, kDatasets> next{};
  for (int i = 0; i < kDatasets; ++i) {
    auto h = (*store)->open_dataset(name_of(i), "raw");
    if (!h) ::_exit(3);
    owned.push_back(std::move(*h));
    handles[i] = &owned.back();
    next[i] = handles[i]->latest_timestamp().value_or(0) + 1;
  }
  for (std::uint64_t step = 0;; ++step) {
    const int i = static_cast<int>(step % kDatasets);
    if (auto w = handles[i]->write(next[i], expected(i, next[i])); !w) {
      const std::string text = w.error().to_string() + "\n";
      (void)!::write(2, text.data(), text.size());
      ::_exit(4);
    }
    if (next[i] % kFlushEvery == 0) {
      if (!handles[i]->flush()) ::_exit(5);
      const Covered c{i, next[i]};
      if (::write(pipe_fd, &c, sizeof c) != sizeof c) ::_exit(6);
    }
    ++next[i];
  }
}

TEST(StoreCrashTest, KilledWritersLeaveEveryFlushedRecordReadable) {
  TempDir dir;
  {
    auto store = open_store(dir.path());
    for (int i = 0; i < kDatasets; ++i) ASSERT_TRUE(store->create_dataset(name_of(i), "raw"));
  }
  std::array<std::int64_t, kDatasets> covered{};
  std::mt19937 rng(20240611);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto [pid, from_child] = fork_writer([&](int fd) { writer(dir.path(), fd); });
    ASSERT_GE(pid, 0);
    // On a loaded machine (or under a sanitizer) the writer may reach no
    // flush within any of the delays: the first round waits for one, so that
    // the check below always has flushed records to look at.
    if (round == 0) {
      Covered first{};
      ASSERT_EQ(::read(from_child, &first, sizeof first), static_cast<ssize_t>(sizeof first))
          << "the writer ended before its first flush";
      covered[first.ds] = std::max(covered[first.ds], first.ts);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 120));
    const int status = kill_and_reap(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited early with " << WEXITSTATUS(status);
    Covered c;
    while (::read(from_child, &c, sizeof c) == sizeof c) {
      covered[c.ds] = std::max(covered[c.ds], c.ts);
    }
    ::close(from_child);

    auto store = open_store(dir.path());
    for (int i = 0; i < kDatasets; ++i) {
      SCOPED_TRACE(name_of(i));
      auto h = store->open_dataset(name_of(i), "raw");
      ASSERT_TRUE(h) << h.error().to_string();
      auto all = h->query_all(std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max());
      ASSERT_TRUE(all) << all.error().to_string();
      ASSERT_GE(static_cast<std::int64_t>(all->size()), covered[i]);
      for (std::int64_t ts = 1; ts <= covered[i]; ++ts) {
        const Record& r = (*all)[static_cast<std::size_t>(ts - 1)];
        ASSERT_EQ(r.timestamp, ts);
        ASSERT_EQ(r.data, expected(i, ts)) << "at " << ts;
      }
      ASSERT_TRUE(h->close());
    }
  }
  EXPECT_GT(covered[0] + covered[1] + covered[2], 0);
}

}  // namespace
}  // namespace kelvaran
