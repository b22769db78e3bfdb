// Makes a file or folder undeletable for the life of the object, where the
// file system supports it: the tests run as root, whom permission bits do
// not stop. The flag is held through an open descriptor, so it is cleared
// again even after the file was renamed.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace kelvaran::testing {

class ImmutableFile {
 public:
  explicit ImmutableFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    set_ = fd_ >= 0 && change(true);
  }
  ~ImmutableFile() {
    release();
    if (fd_ >= 0) ::close(fd_);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool ok() const { return set_; }
  // Makes it deletable again before the object goes.
  void release() {
    if (set_) (void)change(false);
    set_ = false;
  }

 private:
  bool change(bool immutable) {
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }

  int fd_;
  bool set_ = false;
};

}  // namespace kelvaran::testing
