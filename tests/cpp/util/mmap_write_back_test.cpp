// Pages an owner is done with, written back by a helper while the owner goes
// on: the helper unmaps them from the view and starts their write to disk.
// Whatever the helpers' timing, the file must end up holding exactly what
// the owner stored: stores that come back to pages handed on, growth that
// moves the view, and a moved owner included. Run with the helpers free,
// and with every helper held, so that each write-back is still queued when
// the view moves or goes and must be called off.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/helper_threads.h"
#include "support/plain_files.h"
#include "support/temp_dir.h"
#include "util/file.h"
#include "util/mmap.h"
#include "util/thread_pool.h"

namespace kelvaran::testing {
namespace {

constexpr std::uint64_t kKiB = 1024;

std::uint8_t pattern_at(std::uint64_t at, std::uint8_t round) {
  return static_cast<std::uint8_t>(at * 131 + 7 + round * 29) | 1;
}

TEST(MappedFileWriteBackConcurrency, TheFileHoldsWhatWasStoredWhateverTheHelpersDo) {
  struct Case {
    std::string name;
    std::uint64_t step;     // bytes each write appends
    std::uint64_t initial;  // the file's first length; it doubles when full
    std::uint64_t lag;      // how far behind the write end the owner is done
    bool hold_helpers;      // every write-back stays queued until the end
  };
  const std::vector<Case> cases = {
      {"records a page apart from the mark", 100, 512 * kKiB, 4 * kKiB, false},
      {"the mark at the write end itself", 4099, 256 * kKiB, 0, false},
      {"writes longer than a batch", kWriteBackBytes + 12345, 64 * kKiB, 100, false},
      {"every write-back still queued", 100, 512 * kKiB, 4 * kKiB, true},
  };
  const std::uint64_t total = 5 * kWriteBackBytes + 777;
  for (const Case& c : cases) {
    if (c.hold_helpers && ThreadPool::process().helpers() == 0) continue;
    std::optional<HeldHelpers> held;
    if (c.hold_helpers) held.emplace(ThreadPool::process());
    TempDir dir;
    const Path path = dir / "f";
    auto created = MappedFile::create(path, c.initial);
    ASSERT_TRUE(created) << created.error().to_string();
    MappedFile f = std::move(*created);
    std::vector<std::uint8_t> want;
    std::uint64_t end = 0;
    for (std::uint64_t writes = 1; end < total; ++writes) {
      const std::uint64_t len = std::min(c.step, total - end);
      while (end + len > f.size()) ASSERT_TRUE(f.grow(f.size() * 2)) << c.name;
      if (writes % 89 == 0) {
        MappedFile moved = std::move(f);
        f = std::move(moved);
      }
      std::uint8_t* p = f.view().mutable_data();
      want.resize(end + len);
      for (std::uint64_t at = end; at < end + len; ++at) p[at] = want[at] = pattern_at(at, 0);
      end += len;
      // Now and then a store goes back into pages handed on already (the
      // first, which a header lives in, and one near the middle).
      if (writes % 37 == 0) {
        for (const std::uint64_t at : {std::uint64_t{5}, end / 2}) {
          p[at] = want[at] = pattern_at(at, static_cast<std::uint8_t>(writes));
        }
      }
      f.write_back_before(end - std::min(end, c.lag));
    }
    ASSERT_TRUE(f.flush()) << c.name;
    const std::vector<std::uint8_t> on_disk = file_bytes(path);
    ASSERT_EQ(on_disk.size(), f.size()) << c.name;
    std::uint64_t wrong = 0;
    for (std::uint64_t at = 0; at < on_disk.size(); ++at) {
      wrong += on_disk[at] != (at < end ? want[at] : 0);
    }
    EXPECT_EQ(wrong, 0u) << c.name;
    // The view reads the same: nothing a helper dropped is lost to it.
    std::uint64_t wrong_in_view = 0;
    for (std::uint64_t at = 0; at < end; ++at) wrong_in_view += f.view().data()[at] != want[at];
    EXPECT_EQ(wrong_in_view, 0u) << c.name;
  }
}

// A private view's stores live only in its pages: unmapping them would lose
// what a reader settled in memory, so nothing is handed on.
TEST(MappedFileWriteBackConcurrency, APrivateViewKeepsWhatItsReaderStored) {
  TempDir dir;
  const Path path = dir / "f";
  const std::uint64_t len = 3 * kWriteBackBytes;
  create_zero_file(path, len);
  auto f = MappedFile::open_private(path);
  ASSERT_TRUE(f) << f.error().to_string();
  std::uint8_t* p = f->view().mutable_data();
  for (std::uint64_t at = 0; at < len; at += 512) p[at] = pattern_at(at, 1);
  f->write_back_before(len);
  // Past any write-back queued before it: a helper unmaps a batch in far
  // less than the wait after the queue is reached.
  let_helpers_reach_the_queue(ThreadPool::process());
  std::uint64_t lost = 0;
  for (std::uint64_t at = 0; at < len; at += 512) lost += p[at] != pattern_at(at, 1);
  EXPECT_EQ(lost, 0u);
}

}  // namespace
}  // namespace kelvaran::testing
