// Stores whose writer dies inside a create or a drop: what is left on disk
// must be a whole dataset or none, never one that is stuck.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_fixture.h"
#include "util/dir_tree.h"

namespace kelvaran {
namespace {

using testing::noise;
using testing::small_store_config;
using testing::TempDir;

constexpr const char *kType = "t";
constexpr std::uint64_t kWindow = 60;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The bytes at a timestamp follow from the dataset's identifier.
Bytes record_for(std::uint64_t identifier, std::int64_t ts) {
  const auto seed = static_cast<std::uint32_t>(identifier * 1000003u +
                                               static_cast<std::uint64_t>(ts));
  return noise(200 + seed % 2800, seed);
}

StoreConfigBuilder store_config(bool background) {
  StoreConfigBuilder b = small_store_config();
  b.enable_journal(true).enable_background_thread(background);
  if (background)
    b.flush_interval(Duration{0, 3'000'000})
        .idle_timeout(Duration{0, 20'000'000});
  return b;
}

DatasetOptionsBuilder dataset_options(std::mt19937 &rng) {
  DatasetOptionsBuilder b;
  b.data_segment_size(32u << 10)
      .initial_data_segment_size(8u << 10)
      .index_segment_size(1024)
      .initial_index_segment_size(1024)
      .compress_level(1)
      .index_continuous(rng() % 2 ? 1 : 0)
      .retention_window(rng() % 3 == 0 ? 0 : kWindow)
      .enable_journal(rng() % 4 != 0);
  return b;
}

// Makes the kernel kill this process at its first unlinkat that removes a
// directory: a drop dies there after it removed the files of the first
// directory it emptied. No handler runs, sanitizers' included.
bool die_at_first_directory_removal() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 0, 3),
      // The low half of the flags argument.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_REMOVEDIR, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A drop cut short takes the dataset out whole: the name is then free for a
// new dataset, and nothing half deleted is left listed.
TEST(StoreCrashLifecycleTest, DropCutShortLeavesNoHalfDeletedDataset) {
  TempDir dir;
  {
    auto store = testing::open_store(dir.path(), store_config(false));
    std::mt19937 rng(1);
    auto h = store->create_dataset("a", kType,
                                   dataset_options(rng).retention_window(0));
    ASSERT_TRUE(h) << h.error().to_string();
    for (std::int64_t ts = 1; ts <= 200; ++ts)
      ASSERT_TRUE(h->write(ts, record_for(h->identifier(), ts)));
    ASSERT_TRUE(h->flush());
    ASSERT_TRUE(h->close());
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = Store::open(dir.path(), store_config(false).build());
    if (!store)
      ::_exit(2);
    if (!die_at_first_directory_removal())
      ::_exit(3);
    (void)(*store)->drop_dataset("a", kType);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status))
      << "writer exited with " << WEXITSTATUS(status);

  auto store = testing::open_store(dir.path(), store_config(false));
  auto types = store->get_dataset_types("a");
  ASSERT_TRUE(types) << types.error().to_string();
  EXPECT_TRUE(types->empty()) << "a half deleted dataset is listed";
  std::mt19937 rng(2);
  auto again = store->create_dataset("a", kType, dataset_options(rng));
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(again->write(1, record_for(again->identifier(), 1)));
  auto all = again->query_all(kMin, kMax);
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->size(), 1u);
}

// A create that stops after the meta file (here its identifier file cannot
// be written) must not leave a dataset that no open can identify: once the
// obstacle is gone the name can be created again.
TEST(StoreCrashLifecycleTest, CreateCutShortLeavesTheNameFree) {
  TempDir dir;
  auto store = testing::open_store(dir.path(), store_config(false));
  const Path obstacle = dir.path() / "a" / kType / "identifier.tmp";
  ASSERT_TRUE(create_dir_all(obstacle));
  std::mt19937 rng(1);
  ASSERT_FALSE(store->create_dataset("a", kType, dataset_options(rng)));
  ASSERT_TRUE(remove_tree_nofollow(dir.path(), {"a", kType, "identifier.tmp"}));
  auto h = store->create_dataset("a", kType, dataset_options(rng));
  ASSERT_TRUE(h) << h.error().to_string();
  ASSERT_TRUE(h->write(1, record_for(h->identifier(), 1)));
  ASSERT_TRUE(h->close());
  auto reopened = store->open_dataset("a", kType);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(reopened->identifier(), h->identifier());
}

} // namespace
} // namespace kelvaran
