// Process limits that stand in for failures of the machine: a file size limit
// for a full disk (SIGXFSZ ignored, so a write past it is an EFBIG error) and
// a descriptor limit at the lowest free descriptor for "no descriptor left".
// Each restores what it changed when it goes; tests are single-threaded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

namespace kelvaran::testing {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(std::uint64_t max_bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_), 0);
    rlimit limited = saved_;
    limited.rlim_cur = max_bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &previous_, nullptr);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction previous_ {};
};

// Every open while it lives fails with EMFILE, also one that follows the
// close of a descriptor already open: the limit is `limit` (3 leaves only the
// standard streams), below the descriptors in use.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t limit) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit limited = saved_;
    limited.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Every open while it lives fails with EMFILE: the limit is the lowest free
// descriptor, so closing one already open frees room for one open again.
class ScopedNoFreeDescriptors : public ScopedDescriptorLimit {
 public:
  ScopedNoFreeDescriptors() : ScopedDescriptorLimit(lowest_free()) {}

 private:
  static rlim_t lowest_free() {
    const int fd = ::open("/dev/null", O_RDONLY);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return static_cast<rlim_t>(fd);
  }
};

}  // namespace kelvaran::testing
