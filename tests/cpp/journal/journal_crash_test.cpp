// A writer process killed at random points: after every reopen the journal
// holds every change the writer had flushed, each under the sequence it was
// given, with no gap and no sequence handed out twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "journal/journal.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

// Small segments, so that a run of a few milliseconds rolls over often and a
// kill can land in the middle of creating a segment.
constexpr JournalLogOptions kOptions{.max_segment_size = 16384,
                                     .initial_segment_size = 4096,
                                     .compress_level = 1,
                                     .compress_type = 0};
constexpr int kRounds = 6;
constexpr std::uint64_t kFlushEvery = 7;

// Each record names its own sequence: a creation record whose identifier is
// the sequence the writer expects it to get, with metadata of varying size.
Bytes metadata_for(std::uint64_t sequence) {
  return Bytes(static_cast<std::size_t>((sequence * 131) % 900),
               static_cast<std::uint8_t>(sequence));
}

// The child: appends until it is killed, reporting through `fd` the last
// sequence it has flushed. Exits with 2 when the journal misbehaves.
[[noreturn]] void write_until_killed(const Path& dir, int fd) {
  auto opened = Journal::open(dir, true, kOptions);
  if (!opened) _exit(2);
  Journal& j = **opened;
  auto latest = j.latest_sequence();
  if (!latest) _exit(2);
  std::uint64_t expected = static_cast<std::uint64_t>(latest->value_or(0)) + 1;
  for (;; ++expected) {
    auto got = j.record_create_dataset(expected, "sensor", "raw", metadata_for(expected));
    if (!got || !got->has_value() || **got != expected) _exit(2);
    if (expected % kFlushEvery == 0) {
      if (!j.flush()) _exit(2);
      if (write(fd, &expected, sizeof expected) != sizeof expected) _exit(2);
    }
  }
}

TEST(JournalCrashTest, EveryFlushedChangeSurvivesAKillInSequence) {
  TempDir dir;
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> delay_ms(5, 60);
  std::uint64_t flushed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      write_until_killed(dir.path(), fds[1]);
    }
    close(fds[1]);
    // The first writer is let through its first flush however slow the
    // machine is, so that the check below always has a flushed change;
    // later writers may also die while they recover at open.
    if (round == 0) {
      std::uint64_t first = 0;
      ASSERT_EQ(read(fds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
      flushed = first;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "the writer failed with exit status " << WEXITSTATUS(status);
    std::uint64_t reported = 0;
    while (read(fds[0], &reported, sizeof reported) == sizeof reported) {
      flushed = std::max(flushed, reported);
    }
    close(fds[0]);

    auto opened = Journal::open(dir.path(), true, kOptions);
    ASSERT_TRUE(opened) << opened.error().to_string();
    Journal& j = **opened;
    const std::int64_t latest = j.latest_sequence().value().value_or(0);
    EXPECT_GE(latest, static_cast<std::int64_t>(flushed));
    auto all = j.query(1, latest);
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_EQ(all->size(), static_cast<std::size_t>(latest));
    for (std::int64_t s = 1; s <= latest; ++s) {
      const JournalEntry& e = (*all)[static_cast<std::size_t>(s - 1)];
      ASSERT_EQ(e.sequence, s);
      auto record = JournalRecord::decode(e.data);
      ASSERT_TRUE(record) << "sequence " << s << ": " << record.error().to_string();
      ASSERT_EQ(record->identifier, static_cast<std::uint64_t>(s)) << "sequence reused";
      ASSERT_EQ(record->metadata, metadata_for(static_cast<std::uint64_t>(s)));
    }
  }
  EXPECT_GT(flushed, 0u);
}

}  // namespace
}  // namespace kelvaran::testing
