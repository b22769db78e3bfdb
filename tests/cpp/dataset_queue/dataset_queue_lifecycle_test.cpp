// A dataset queue's life and its groups': opening the queue, opening,
// closing and dropping groups, group names and configs, closing the queue,
// and how a group's state reaches its file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "queue/state_file.h"
#include "support/dataset_queue_fixture.h"

namespace kelvaran {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::DatasetEnv;
using testing::drain;
using testing::group_config;
using testing::poll_ts;
using testing::QueueEnv;

void expect_error(const Status& s, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), kind);
  EXPECT_EQ(s.error().message(), message);
}

template <class T>
void expect_error(const Result<T>& r, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), message);
}

QueueStateValues on_disk(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return testing::value_or_throw(queue_state_file::decode(bytes), "decode").values;
}

TEST(DatasetQueueLifecycleTest, OpenQueueCreatesTheQueueDirectoryAndIsExclusive) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  ASSERT_FALSE(fs::exists(env.base() / "queue"));
  auto queue = ds.open_queue();
  ASSERT_TRUE(queue);
  EXPECT_TRUE(fs::is_directory(env.base() / "queue"));  // before any group
  EXPECT_TRUE(testing::inspect_of(ds).has_queue);

  expect_error(ds.open_queue(), ErrorKind::QueueAlreadyOpen,
               "queue already open for dataset sensor");
  ASSERT_TRUE(queue->close());
  EXPECT_FALSE(testing::inspect_of(ds).has_queue);
  auto again = ds.open_queue();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->closed());
  EXPECT_TRUE(queue->closed());  // closed for good
}

TEST(DatasetQueueLifecycleTest, OpenQueueRefusesReadOnlyAndClosedDatasets) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  ASSERT_TRUE(ds.close());
  expect_error(ds.open_queue(), ErrorKind::InvalidData, "dataset sensor/raw is closed");

  DatasetHandle ro = env.open(/*read_only=*/true);
  expect_error(ro.open_queue(), ErrorKind::InvalidData, "read-only dataset cannot open queue");
  ASSERT_TRUE(ro.close());
  // Read-only is reported before closed.
  expect_error(ro.open_queue(), ErrorKind::InvalidData, "read-only dataset cannot open queue");
  EXPECT_FALSE(fs::exists(env.base() / "queue"));
}

TEST(DatasetQueueLifecycleTest, GroupNamesAreCheckedBeforeAnyPathIsBuilt) {
  const std::string message =
      "queue consumer group_name must match ^[0-9A-Za-z_-]+$ and be at most 255 bytes";
  struct Case {
    const char* name;
    std::string group;
    bool valid;
  };
  const Case cases[] = {
      {"letters digits _ -", "Group_1-b", true},
      {"255 bytes", std::string(255, 'x'), true},
      {"empty", "", false},
      {"256 bytes", std::string(256, 'x'), false},
      {"parent", "..", false},
      {"dot", ".", false},
      {"slash", "a/b", false},
      {"escape", "../../meta", false},
      {"space", "a b", false},
      {"nul", std::string("a\0b", 3), false},
      {"non-ascii", "gr\xc3\xbcn", false},
  };
  QueueEnv q;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto opened = q.queue.open_consumer(tc.group, group_config());
    if (tc.valid) {
      ASSERT_TRUE(opened) << opened.error().to_string();
      EXPECT_TRUE(fs::exists(q.state_path(tc.group)));
      ASSERT_TRUE(q.queue.drop_consumer(tc.group));
      continue;
    }
    expect_error(opened, ErrorKind::InvalidData, message);
    expect_error(q.queue.drop_consumer(tc.group), ErrorKind::InvalidData, message);
  }
  EXPECT_TRUE(fs::is_empty(q.env.base() / "queue"));
}

TEST(DatasetQueueLifecycleTest, AnOpenGroupIsJoinedOnlyWithItsConfig) {
  QueueEnv q;
  auto first = q.open("g", group_config(900, 3));
  expect_error(q.queue.open_consumer("g", group_config(900, 4)), ErrorKind::InvalidData,
               "consumer group g is already open with a different config");
  expect_error(q.queue.open_consumer("g", group_config(60, 3)), ErrorKind::InvalidData,
               "consumer group g is already open with a different config");
  auto same = q.queue.open_consumer("g", group_config(900, 3));
  ASSERT_TRUE(same);
  ASSERT_TRUE(first.close());
  auto other = q.queue.open_consumer("g", group_config(60, 1));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->inspect()->running_expired_seconds, 60);
  EXPECT_EQ(other->inspect()->max_retry_count, 1);
}

// Every operation of a handle whose queue or group is closed.
void expect_consumer_closed(DatasetQueueConsumer& c) {
  const std::string closed = "queue consumer is closed";
  const std::vector<std::pair<const char*, std::function<Status()>>> ops = {
      {"try_poll", [&] { return testing::status_of(c.try_poll()); }},
      {"poll", [&] { return testing::status_of(c.poll(std::chrono::milliseconds(0))); }},
      {"ack", [&] { return c.ack(1); }},
      {"flush", [&] { return c.flush(); }},
      {"inspect", [&] { return testing::status_of(c.inspect()); }},
      {"poll_callback", [&] { return c.poll_callback(make_wake_callback([] {})); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    expect_error(op(), ErrorKind::QueueClosed, closed);
  }
}

TEST(DatasetQueueLifecycleTest, ClosingAGroupClosesEveryHandleAndReleasesItsDeliveries) {
  QueueEnv q;
  auto a = q.open("g");
  auto b = q.open("g");
  q.push_n(3);
  ASSERT_EQ(poll_ts(a), 1);
  ASSERT_EQ(poll_ts(b), 2);
  ASSERT_TRUE(a.ack(1));
  ASSERT_TRUE(b.close());
  expect_consumer_closed(a);
  expect_consumer_closed(b);
  ASSERT_TRUE(a.close());  // a second close does nothing
  EXPECT_EQ(testing::inspect_of(q.ds).queue_consumer_groups, 0u);

  auto again = q.open("g");
  EXPECT_EQ(drain(again), (std::vector<std::int64_t>{2, 3}));
  ASSERT_TRUE(a.close());  // a stale handle never closes the newer group
  EXPECT_EQ(poll_ts(again), std::nullopt);
  EXPECT_TRUE(again.ack(2));
}

TEST(DatasetQueueLifecycleTest, ClosingTheQueueClosesEverythingButTheGroupList) {
  QueueEnv q;
  auto c = q.open("g");
  q.push_n(2);
  ASSERT_EQ(poll_ts(c), 1);
  ASSERT_TRUE(q.queue.close());
  expect_consumer_closed(c);
  ASSERT_TRUE(c.close());
  const std::string closed = "queue is closed";
  expect_error(q.queue.push(bytes_of("x")), ErrorKind::QueueClosed, closed);
  expect_error(q.queue.open_consumer("h", group_config()), ErrorKind::QueueClosed, closed);
  expect_error(q.queue.drop_consumer("g"), ErrorKind::QueueClosed, closed);
  auto names = q.queue.get_consumer_group_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"g"}));
  ASSERT_TRUE(q.queue.close());  // again: only signals

  // The close released and flushed the running delivery.
  const QueueStateValues values = on_disk(q.state_path("g"));
  ASSERT_EQ(values.entries.size(), 1u);
  EXPECT_EQ(values.entries[0].timestamp, 1);
  EXPECT_EQ(values.entries[0].start_time, 0);
}

TEST(DatasetQueueLifecycleTest, ClosingADatasetClosesItsQueue) {
  QueueEnv q;
  auto c = q.open("g");
  q.push_n(1);
  ASSERT_EQ(poll_ts(c), 1);
  ASSERT_TRUE(q.ds.close());
  EXPECT_TRUE(q.queue.closed());
  expect_consumer_closed(c);
  EXPECT_EQ(on_disk(q.state_path("g")).entries.size(), 1u);
}

TEST(DatasetQueueLifecycleTest, ClosingAStaleQueueLeavesTheNewerOneAttached) {
  QueueEnv q;
  DatasetQueue stale = q.queue;
  q.reopen_queue();
  auto c = q.open("g");
  ASSERT_TRUE(stale.close());
  EXPECT_TRUE(testing::inspect_of(q.ds).has_queue);
  EXPECT_FALSE(q.queue.closed());
  q.push_n(1);
  EXPECT_EQ(poll_ts(c), 1);
}

TEST(DatasetQueueLifecycleTest, DropDeletesTheGroupAndItsFile) {
  QueueEnv q;
  expect_error(q.queue.drop_consumer("never"), ErrorKind::ConsumerGroupNotFound, "never");
  EXPECT_EQ(q.queue.drop_consumer("never").error().to_string(), "consumer group not found: never");

  // Open: its handles close and the file goes.
  auto c = q.open("open");
  q.push_n(2);
  ASSERT_EQ(poll_ts(c), 1);
  ASSERT_TRUE(q.queue.drop_consumer("open"));
  expect_consumer_closed(c);
  EXPECT_FALSE(fs::exists(q.state_path("open")));
  auto fresh = q.open("open");
  EXPECT_EQ(fresh.inspect()->processed_ts, 2);  // starts at the latest again
  EXPECT_EQ(poll_ts(fresh), std::nullopt);

  // Only on disk.
  auto closed = q.open("closed");
  ASSERT_TRUE(closed.close());
  ASSERT_TRUE(fs::exists(q.state_path("closed")));
  ASSERT_TRUE(q.queue.drop_consumer("closed"));
  EXPECT_FALSE(fs::exists(q.state_path("closed")));
  expect_error(q.queue.drop_consumer("closed"), ErrorKind::ConsumerGroupNotFound, "closed");
}

TEST(DatasetQueueLifecycleTest, GroupNamesListTheQueueDirectorySorted) {
  QueueEnv q;
  for (const char* g : {"beta", "Alpha", "alpha", "_x"}) (void)q.open(g).close();
  std::ofstream(q.state_path("stray")) << "x";
  std::ofstream(q.env.base() / "queue" / "beta.tmp") << "x";  // never a group name
  fs::create_directory(q.env.base() / "queue" / "sub.dir");
  auto names = q.queue.get_consumer_group_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Alpha", "_x", "alpha", "beta", "beta.tmp", "stray",
                                              "sub.dir"}));

  fs::remove_all(q.env.base() / "queue");
  names = q.queue.get_consumer_group_names();
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST(DatasetQueueLifecycleTest, ChangesReachTheFileThroughOneFlushRequestPerGroup) {
  QueueEnv q;
  auto a = q.open("a");
  auto b = q.open("b");
  EXPECT_TRUE(q.queued_group_flushes().empty());  // fresh files are clean
  q.push_n(3);
  ASSERT_EQ(drain(a), (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(a.ack(1));
  ASSERT_EQ(poll_ts(b), 1);
  EXPECT_EQ(q.queued_group_flushes(), (std::vector<std::string>{"a", "b"}));
  // Polls and acks wrote nothing to the file yet.
  EXPECT_TRUE(on_disk(q.state_path("a")).entries.empty());

  ASSERT_TRUE(q.background_flush());
  const QueueStateValues a_values = on_disk(q.state_path("a"));
  EXPECT_EQ(a_values.processed_ts, 1);
  EXPECT_EQ(a_values.entries.size(), 2u);
  EXPECT_EQ(on_disk(q.state_path("b")).entries.size(), 1u);
  EXPECT_TRUE(q.queued_group_flushes().empty());

  ASSERT_TRUE(a.ack(2));
  ASSERT_TRUE(a.ack(3));
  EXPECT_EQ(q.queued_group_flushes(), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(q.ds.flush());  // the dataset's own flush serves it too
  EXPECT_EQ(on_disk(q.state_path("a")).processed_ts, 3);
  EXPECT_TRUE(q.queued_group_flushes().empty());
}

// The background flush takes every request at once and then flushes dataset
// by dataset; the dataset's own flush in between must still write the groups
// whose requests it holds, rather than report success over them.
TEST(DatasetQueueLifecycleTest, FlushWritesGroupsWhoseRequestsAnotherFlushHolds) {
  QueueEnv q;
  auto c = q.open("g");
  q.push_n(2);
  ASSERT_EQ(poll_ts(c), 1);
  ASSERT_TRUE(c.ack(1));
  ASSERT_EQ(poll_ts(c), 2);
  const auto in_flight = q.env.dirty->take_all();
  ASSERT_FALSE(in_flight.empty());

  ASSERT_TRUE(q.ds.flush());
  const QueueStateValues values = on_disk(q.state_path("g"));
  EXPECT_EQ(values.processed_ts, 1);
  ASSERT_EQ(values.entries.size(), 1u);
  EXPECT_EQ(values.entries[0].timestamp, 2);
  // Flushed, so its next change asks for a flush again.
  ASSERT_TRUE(c.ack(2));
  EXPECT_EQ(q.queued_group_flushes(), (std::vector<std::string>{"g"}));
}

TEST(DatasetQueueLifecycleTest, ConsumerFlushWritesAtOnce) {
  QueueEnv q;
  auto c = q.open("g");
  q.push_n(1);
  ASSERT_EQ(poll_ts(c), 1);
  ASSERT_TRUE(c.flush());
  EXPECT_EQ(on_disk(q.state_path("g")).entries.size(), 1u);
}

TEST(DatasetQueueLifecycleTest, AStateRepairedAtLoadAsksForItsFlush) {
  QueueEnv q;
  q.push_n(2);
  // An acknowledged head and a running entry, as a process that ended
  // between an ack and the flush that would have removed it leaves them.
  QueueStateValues left;
  left.processed_ts = 0;
  left.entries = {{.timestamp = 1, .start_time = 0, .status = PendingEntry::kAcked},
                  {.timestamp = 2, .start_time = 1'700'000'000}};
  const queue_state_file::Image image = queue_state_file::encode(left);
  std::ofstream(q.state_path("g"), std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), image.size());

  auto c = q.open("g");
  EXPECT_EQ(c.inspect()->processed_ts, 1);
  EXPECT_EQ(c.inspect()->pending[0].start_time, 0);
  EXPECT_EQ(q.queued_group_flushes(), (std::vector<std::string>{"g"}));
  ASSERT_TRUE(q.background_flush());
  EXPECT_EQ(on_disk(q.state_path("g")).processed_ts, 1);
}

// A crash can leave a group's file on disk ahead of the data segments: it
// counts records the dataset no longer holds, and their timestamps are
// pushed again. Those new records must still be delivered.
TEST(DatasetQueueLifecycleTest, AGroupAheadOfItsDatasetIsBroughtBackToTheLatestRecord) {
  QueueEnv q;
  q.push_n(2);
  const std::int64_t latest = *q.ds.latest_timestamp();
  QueueStateValues ahead;
  ahead.processed_ts = latest + 5;
  ahead.entries = {{.timestamp = latest + 6, .start_time = 1'700'000'000}};
  const queue_state_file::Image image = queue_state_file::encode(ahead);
  std::ofstream(q.state_path("g"), std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), image.size());

  auto c = q.open("g");
  EXPECT_EQ(c.inspect()->processed_ts, latest);
  EXPECT_TRUE(c.inspect()->pending.empty());
  const std::int64_t pushed = q.push("again");
  ASSERT_EQ(pushed, latest + 1);
  EXPECT_EQ(poll_ts(c), pushed);
  ASSERT_TRUE(q.background_flush());
  EXPECT_EQ(on_disk(q.state_path("g")).processed_ts, latest);
}

// A state file cut short holds a watermark the group still needs: starting
// the group again at the latest record would skip every record it had not
// received. Only what a creation leaves is started again.
TEST(DatasetQueueLifecycleTest, AStateFileCutShortIsRefusedAndKeepsTheGroupsRecords) {
  QueueEnv q;
  auto c = q.open("g");
  q.push_n(30);
  ASSERT_EQ(drain(c).size(), 30u);
  for (std::int64_t ts = 1; ts <= 6; ++ts) ASSERT_TRUE(c.ack(ts));
  ASSERT_TRUE(c.close());
  q.reopen_queue();
  std::ifstream in(q.state_path("g"), std::ios::binary);
  const Bytes whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(whole.size(), queue_state_file::kFileSize);

  // Each cut shorter than the last, so that the file is always a prefix.
  for (const std::uintmax_t len : {20u, 12u, 1u}) {
    SCOPED_TRACE(len);
    fs::resize_file(q.state_path("g"), len);
    expect_error(q.queue.open_consumer("g", group_config()), ErrorKind::InvalidData,
                 "invalid queue state file length: " + std::to_string(len));
    EXPECT_EQ(fs::file_size(q.state_path("g")), len) << "never replaced";
  }
  // Mended, the group goes on where it was: the 24 records it still owes.
  std::ofstream(q.state_path("g"), std::ios::binary)
      .write(reinterpret_cast<const char*>(whole.data()), whole.size());
  auto again = q.open("g");
  EXPECT_EQ(again.inspect()->processed_ts, 6);
  EXPECT_EQ(drain(again).size(), 24u);
}

// The descriptor of the open file at `path`, found through /proc.
int open_descriptor_of(const fs::path& path) {
  const fs::path target = fs::canonical(path);
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == target) return std::stoi(e.path().filename().string());
  }
  return -1;
}

// While alive, the descriptor of the open file at `path` is a pipe, so that
// syncing the file fails (the mapping itself is untouched).
class FailingSync {
 public:
  explicit FailingSync(const fs::path& path) : fd_(open_descriptor_of(path)) {
    if (fd_ < 0 || ::pipe(pipe_) != 0) throw std::runtime_error("cannot fake a failing sync");
    saved_ = ::dup(fd_);
    ::dup2(pipe_[0], fd_);
  }
  ~FailingSync() {
    ::dup2(saved_, fd_);
    for (const int f : {saved_, pipe_[0], pipe_[1]}) ::close(f);
  }
  FailingSync(const FailingSync&) = delete;
  FailingSync& operator=(const FailingSync&) = delete;

 private:
  int fd_;
  int saved_ = -1;
  int pipe_[2] = {-1, -1};
};

TEST(DatasetQueueLifecycleTest, AFailedGroupFlushAsksAgainOnTheNextChange) {
  QueueEnv q;
  auto c = q.open("g");
  q.push_n(2);
  ASSERT_EQ(poll_ts(c), 1);
  {
    FailingSync failing(q.state_path("g"));
    ASSERT_FALSE(q.background_flush());
  }
  (void)q.env.dirty->take_all();  // the request the dataset put back, gone
  ASSERT_EQ(poll_ts(c), 2);
  EXPECT_EQ(q.queued_group_flushes(), (std::vector<std::string>{"g"}));
  ASSERT_TRUE(q.background_flush());
  EXPECT_EQ(on_disk(q.state_path("g")).entries.size(), 2u);
}

TEST(DatasetQueueLifecycleTest, ClosingEveryGroupGoesOnPastAFailure) {
  QueueEnv q;
  auto a = q.open("a");
  auto b = q.open("b");
  q.push_n(1);
  ASSERT_EQ(poll_ts(a), 1);
  ASSERT_EQ(poll_ts(b), 1);
  {
    FailingSync failing(q.state_path("a"));
    const Status closed = q.queue.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), ErrorKind::Io);
  }
  EXPECT_TRUE(q.queue.closed());
  EXPECT_EQ(on_disk(q.state_path("b")).entries.size(), 1u);  // flushed all the same
  auto again = testing::value_or_throw(q.ds.open_queue(), "open_queue");
  auto b2 = testing::value_or_throw(again.open_consumer("b", group_config()), "open_consumer");
  EXPECT_EQ(poll_ts(b2), 1);
}

TEST(DatasetQueueLifecycleTest, FlushingEveryGroupGoesOnPastAFailure) {
  // Without a dirty-item queue the dataset's flush writes every group.
  DatasetEnv env;
  DatasetHandle ds = testing::value_or_throw(
      DatasetHandle::create(env.key, env.base(), testing::small_options()), "create");
  DatasetContext context = env.context();
  context.dirty_queue = nullptr;
  DatasetEnv::install(ds, 7, context);
  auto queue = testing::value_or_throw(ds.open_queue(), "open_queue");
  auto a = testing::value_or_throw(queue.open_consumer("a", group_config()), "a");
  auto b = testing::value_or_throw(queue.open_consumer("b", group_config()), "b");
  ASSERT_TRUE(queue.push(bytes_of("x")));
  ASSERT_EQ(poll_ts(a), 1);
  ASSERT_EQ(poll_ts(b), 1);
  {
    FailingSync failing(env.base() / "queue" / "a");
    ASSERT_TRUE(ds.flush());  // the dataset logs a group's failure
  }
  EXPECT_EQ(on_disk(env.base() / "queue" / "b").entries.size(), 1u);
  ASSERT_TRUE(ds.flush());
  EXPECT_EQ(on_disk(env.base() / "queue" / "a").entries.size(), 1u);
}

}  // namespace
}  // namespace kelvaran
