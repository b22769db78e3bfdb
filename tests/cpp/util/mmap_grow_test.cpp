// Growing a mapped file: the mapping is extended (in place or by a move)
// instead of being dropped and made again, so these tests hold it to what a
// fresh mapping would guarantee: every byte written before is still there,
// the new part reads as zeros and is writable, the new length is reserved on
// disk, and a length that cannot be reserved is an error that leaves the
// view usable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/mmap.h"

namespace kelvaran::testing {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

std::uint8_t pattern_at(std::uint64_t at) { return static_cast<std::uint8_t>(at * 131 + 7); }

// Writes the pattern over [from, to) of the view.
void fill(const MappedFile& f, std::uint64_t from, std::uint64_t to) {
  std::uint8_t* p = f.view().mutable_data();
  for (std::uint64_t at = from; at < to; ++at) p[at] = pattern_at(at);
}

// Offset of the first byte of [0, len) that lost the pattern, or len.
std::uint64_t first_lost(const MappedFile& f, std::uint64_t len) {
  const std::uint8_t* p = f.view().data();
  for (std::uint64_t at = 0; at < len; ++at) {
    if (p[at] != pattern_at(at)) return at;
  }
  return len;
}

TEST(MappedFileGrow, KeepsEveryByteWrittenAndAddsWritableZeros) {
  TempDir dir;
  const auto path = dir / "grown";
  struct Step {
    std::string name;
    std::uint64_t len;
  };
  // The first growth moves the mapping into address space held for it, the
  // next ones map the new bytes behind the old in place, and one past that
  // space moves it again (kViewGrowthReserve).
  static_assert(80 * kMiB > kViewGrowthReserve);
  const std::vector<Step> steps = {
      {"by one page", kMiB + 4096},         {"doubling", 2 * kMiB + 8192},
      {"to an odd length", 5 * kMiB + 123}, {"from an odd length", 6 * kMiB},
      {"past the space held", 80 * kMiB},   {"inside the space held again", 81 * kMiB + 5}};
  auto f = MappedFile::create(path, kMiB);
  ASSERT_TRUE(f) << f.error().to_string();
  fill(*f, 0, kMiB);
  std::uint64_t written = kMiB;
  for (const Step& s : steps) {
    ASSERT_TRUE(f->grow(s.len)) << s.name;
    ASSERT_EQ(f->size(), s.len) << s.name;
    EXPECT_EQ(first_lost(*f, written), written) << s.name;
    const std::uint8_t* p = f->view().data();
    std::uint64_t nonzero = 0;
    for (std::uint64_t at = written; at < s.len; ++at) nonzero += p[at] != 0;
    EXPECT_EQ(nonzero, 0u) << s.name;
    fill(*f, written, s.len);
    written = s.len;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), s.len) << s.name;
    EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, s.len) << s.name << ": not reserved";
  }
  ASSERT_TRUE(f->flush());
  *f = MappedFile();

  // What a fresh mapping of the file sees.
  auto again = MappedFile::open(path, false);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(first_lost(*again, written), written);
}

TEST(MappedFileGrow, AFileWithoutAMappingIsMappedAtItsNewLength) {
  TempDir dir;
  auto f = MappedFile::create(dir / "empty", 0);
  ASSERT_TRUE(f) << f.error().to_string();
  ASSERT_FALSE(f->mapped());
  ASSERT_TRUE(f->grow(64 * 1024));
  ASSERT_EQ(f->size(), 64u * 1024);
  fill(*f, 0, f->size());
  EXPECT_EQ(first_lost(*f, f->size()), f->size());
}

// A length beyond the file size limit stands in for a full disk: the space
// cannot be reserved, so the growth fails before the mapping reaches it.
TEST(MappedFileGrow, SpaceThatCannotBeReservedFailsAndLeavesTheView) {
  TempDir dir;
  auto f = MappedFile::create(dir / "limited", kMiB);
  ASSERT_TRUE(f) << f.error().to_string();
  fill(*f, 0, kMiB);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit limited = saved;
  limited.rlim_cur = 2 * kMiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const Status grown = f->grow(8 * kMiB);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().kind(), ErrorKind::Io) << grown.error().to_string();
  ASSERT_EQ(f->size(), kMiB);
  EXPECT_EQ(first_lost(*f, kMiB), kMiB);
  ASSERT_TRUE(f->grow(2 * kMiB));
  EXPECT_EQ(first_lost(*f, kMiB), kMiB);
}

}  // namespace
}  // namespace kelvaran::testing
