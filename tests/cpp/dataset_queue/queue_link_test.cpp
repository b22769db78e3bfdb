// Symbolic links planted inside the data directory, where a queue keeps its
// state files: no queue call creates, writes or deletes anything through
// them, and each refuses with an error naming the link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dataset_queue/dataset_queue.h"
#include "journal/queue.h"
#include "queue/state_file.h"
#include "support/store_fixture.h"

namespace kelvaran::testing {
namespace {

namespace fs = std::filesystem;

constexpr ConsumerGroupConfig kConfig{.running_expired_seconds = 900, .max_retry_count = 3};

Bytes bytes_in(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Every file below `dir` with its bytes, to tell that nothing there changed.
std::vector<std::pair<std::string, Bytes>> snapshot(const fs::path& dir) {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.emplace_back(e.path().string(), e.is_regular_file() ? bytes_in(e.path()) : Bytes{});
  }
  std::sort(out.begin(), out.end());
  return out;
}

template <class T>
void expect_refused(const Result<T>& r, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r) << "went through the link";
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), message);
}

// A store with a journaled dataset whose queue is open, and a folder outside
// the data directory for the links to name.
struct LinkEnv {
  TempDir dir;
  TempDir outside;
  std::unique_ptr<Store> store = open_store(dir.path());
  DatasetHandle ds = value_or_throw(store->create_dataset("a", "raw", journaled()), "create");
  fs::path dataset_queue_dir = dir.path() / "a" / "raw" / "queue";
  fs::path journal_queue_dir = dir.path() / ".journal" / "logs" / "queue";

  static DatasetOptionsBuilder journaled() {
    DatasetOptionsBuilder b;
    b.enable_journal(true);
    return b;
  }
};

struct Target {
  const char* name;
  Bytes bytes;
};

std::vector<Target> targets() {
  const queue_state_file::Image image = queue_state_file::encode(
      QueueStateValues{.processed_ts = 3, .entries = {{.timestamp = 4, .start_time = 99}}});
  return {
      {"an empty file", Bytes{}},
      {"a small file", Bytes{'k', 'e', 'e', 'p'}},
      {"4096 zero bytes", Bytes(4096, 0)},
      {"a state file that a load would repair", Bytes(image.begin(), image.end())},
  };
}

TEST(QueueLinkTest, AStateFileThatIsALinkIsRefusedAndItsTargetUntouched) {
  for (const Target& t : targets()) {
    SCOPED_TRACE(t.name);
    LinkEnv env;
    const fs::path target = env.outside.path() / "target";
    put(target, t.bytes);

    DatasetQueue queue = value_or_throw(env.ds.open_queue(), "open_queue");
    const fs::path dataset_link = env.dataset_queue_dir / "g";
    fs::create_symlink(target, dataset_link);
    expect_refused(queue.open_consumer("g", kConfig), ErrorKind::Io,
                   "queue state file " + dataset_link.string() + " is a symbolic link");
    EXPECT_EQ(bytes_in(target), t.bytes);

    JournalQueue journal = value_or_throw(env.store->open_journal_queue(), "journal queue");
    fs::create_directories(env.journal_queue_dir);
    const fs::path journal_link = env.journal_queue_dir / "g";
    fs::create_symlink(target, journal_link);
    expect_refused(journal.open_consumer("g", kConfig), ErrorKind::Io,
                   "queue state file " + journal_link.string() + " is a symbolic link");
    EXPECT_EQ(bytes_in(target), t.bytes);

    // Dropping the group removes the link, never what it names.
    ASSERT_TRUE(queue.drop_consumer("g"));
    EXPECT_FALSE(fs::is_symlink(dataset_link));
    EXPECT_EQ(bytes_in(target), t.bytes);
  }
}

TEST(QueueLinkTest, AQueueDirectoryThatIsALinkIsRefusedAndItsTargetUntouched) {
  LinkEnv env;
  // What the links name: a folder holding a state file and another file.
  const fs::path elsewhere = env.outside.path() / "elsewhere";
  fs::create_directories(elsewhere);
  {
    auto image = queue_state_file::encode(QueueStateValues{.processed_ts = 1, .entries = {}});
    put(elsewhere / "g", Bytes(image.begin(), image.end()));
    put(elsewhere / "other", Bytes{'x'});
  }
  const auto before = snapshot(env.outside.path());

  const std::string dataset_message =
      env.dataset_queue_dir.string() + " is a symbolic link, not a queue directory";
  // Planted before the queue is opened, a dangling one too.
  for (const fs::path& to : {elsewhere, env.outside.path() / "missing"}) {
    SCOPED_TRACE(to.string());
    fs::create_directory_symlink(to, env.dataset_queue_dir);
    expect_refused(env.ds.open_queue(), ErrorKind::InvalidData, dataset_message);
    fs::remove(env.dataset_queue_dir);
  }
  // Planted once the queue is open.
  DatasetQueue queue = value_or_throw(env.ds.open_queue(), "open_queue");
  fs::remove(env.dataset_queue_dir);
  fs::create_directory_symlink(elsewhere, env.dataset_queue_dir);
  expect_refused(queue.open_consumer("new", kConfig), ErrorKind::InvalidData, dataset_message);
  expect_refused(queue.open_consumer("g", kConfig), ErrorKind::InvalidData, dataset_message);
  const Status dropped = queue.drop_consumer("g");
  ASSERT_FALSE(dropped) << "deleted through the link";
  EXPECT_EQ(dropped.error().message(), dataset_message);
  expect_refused(queue.get_consumer_group_names(), ErrorKind::InvalidData, dataset_message);

  fs::create_directories(env.journal_queue_dir.parent_path());
  fs::create_directory_symlink(elsewhere, env.journal_queue_dir);
  JournalQueue journal = value_or_throw(env.store->open_journal_queue(), "journal queue");
  const std::string journal_message = "journal queue: " + env.journal_queue_dir.string() +
                                      " is a symbolic link, not a queue directory";
  expect_refused(journal.open_consumer("new", kConfig), ErrorKind::InvalidData, journal_message);
  expect_refused(journal.open_consumer("g", kConfig), ErrorKind::InvalidData, journal_message);
  fs::remove(env.journal_queue_dir);
  fs::create_directory_symlink(env.outside.path() / "missing", env.journal_queue_dir);
  expect_refused(journal.open_consumer("new", kConfig), ErrorKind::InvalidData, journal_message);

  // Writes, flushes and closes go on; nothing reached the folder the links name.
  ASSERT_TRUE(queue.push(bytes_of("x")));
  ASSERT_TRUE(env.ds.flush());
  ASSERT_TRUE(queue.close());
  ASSERT_TRUE(journal.close());
  EXPECT_EQ(snapshot(env.outside.path()), before);
}

}  // namespace
}  // namespace kelvaran::testing
