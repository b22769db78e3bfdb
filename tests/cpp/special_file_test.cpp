// Reads of the files a dataset keeps at fixed paths (its meta file, its state
// file, an index segment read by retention) refuse anything but a regular
// file at once: opening a pipe there for reading would wait for a writer, and
// the dataset's open would hang with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "dataset/meta.h"
#include "dataset/state_file.h"
#include "header.h"
#include "index/segment.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

struct SpecialFileCase {
  const char* name;
  const char* file;  // under the test folder
  std::function<Status(const Path& dir)> read;
};

const SpecialFileCase kCases[] = {
    {"meta read", "meta",
     [](const Path& dir) -> Status {
       KV_TRY(DatasetMeta::read(dir / "meta"));
       return {};
     }},
    {"meta payload", "meta",
     [](const Path& dir) -> Status {
       KV_TRY(DatasetMeta::read_payload(dir / "meta"));
       return {};
     }},
    {"read-only state", "state",
     [](const Path& dir) -> Status {
       KV_TRY(DatasetStateFile::open_read_only(dir));
       return {};
     }},
    {"index segment's last timestamp", "00000000000000000007",
     [](const Path& dir) -> Status {
       KV_TRY(IndexSegment::read_last_timestamp(dir / "00000000000000000007"));
       return {};
     }},
};

// Runs `read` with a bound on its time. A read stuck in opening the pipe is
// released by opening its other end, so that a failing test still ends.
Status read_with_deadline(const SpecialFileCase& c, const Path& dir) {
  auto pending = std::async(std::launch::async, c.read, dir);
  if (pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return pending.get();
  const int writer = ::open((dir / c.file).c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
  pending.wait();
  return fail(Error::io_message("blocked on the pipe"));
}

TEST(SpecialFileAtADatasetPath, APipeIsRefusedWithoutBlocking) {
  for (const SpecialFileCase& c : kCases) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / c.file).c_str(), 0644), 0) << c.name;
    const Status read = read_with_deadline(c, dir.path());
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().to_string(),
              "I/O error: " + (dir / c.file).string() + " is not a regular file")
        << c.name;
  }
}

TEST(SpecialFileAtADatasetPath, AFolderIsRefusedAsReadingItWouldBe) {
  for (const SpecialFileCase& c : kCases) {
    TempDir dir;
    std::filesystem::create_directory(dir / c.file);
    const Status read = read_with_deadline(c, dir.path());
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().to_string(), "I/O error: " + os_error_text(EISDIR)) << c.name;
  }
}

}  // namespace
}  // namespace kelvaran::testing
