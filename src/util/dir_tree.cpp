/*
 * Deletes directory trees by walking open descriptors, never path strings. Each component is
 * opened relative to its parent's descriptor with O_NOFOLLOW. remove_contents lists a directory,
 * then unlinks each entry relative to the same descriptor, emptying subdirectories before removing
 * them. DirFd owns each descriptor, so every early return closes it. A symlink test built on lstat
 * and an absolute-path wrapper over std::filesystem complete the file.
 */
#include "util/dir_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kelvaran {

namespace {

// An owned descriptor of an open directory.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirFd& operator=(DirFd&& o) noexcept {
    if (this != &o) {
      // The descriptor held before is closed, so reassigning the parent while descending does not
      // leak it.
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// O_NOFOLLOW makes opening a link fail with ELOOP, and O_DIRECTORY makes opening a non-directory
// fail with ENOTDIR.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<DirFd> open_dir_at(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, kDirFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  return DirFd(fd);
}

// Removes every entry of the open directory `dir`, depth first.
Status remove_contents(const DirFd& dir) {
  // fdopendir takes ownership of its descriptor; give it a duplicate.
  const int dup_fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return last_os_error();
  DIR* stream = ::fdopendir(dup_fd);
  if (stream == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    return fail(Error::io(err));
  }
  // All names are collected and the stream closed before anything is removed, so deletions cannot
  // disturb the listing being read.
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; errno is cleared first so only a real
  // failure leaves it set.
  errno = 0;
  while (dirent* e = ::readdir(stream)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return fail(Error::io(err));

  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry removed since the listing was taken is skipped, not reported.
      if (errno == ENOENT) continue;
      return last_os_error();
    }
    if (S_ISDIR(st.st_mode)) {
      KV_ASSIGN(DirFd child, open_dir_at(dir.get(), name.c_str()));
      KV_TRY(remove_contents(child));
      if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return last_os_error();
      }
    } else if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return last_os_error();
    }
  }
  return {};
}

}  // namespace

Result<bool> is_symbolic_link(const Path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return last_os_error();
  }
  return S_ISLNK(st.st_mode);
}

Status remove_tree_nofollow(const Path& root, const std::vector<std::string>& components) {
  // An empty list fails with EINVAL, so `root` itself can never be the target.
  if (components.empty()) return fail(Error::io(EINVAL));
  int fd;
  do {
    // `root` is opened without O_NOFOLLOW, so it may itself be a link; only the components below
    // it are guarded.
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  DirFd parent(fd);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    KV_ASSIGN(DirFd next, open_dir_at(parent.get(), components[i].c_str()));
    parent = std::move(next);
  }
  const char* last = components.back().c_str();
  {
    KV_ASSIGN(DirFd target, open_dir_at(parent.get(), last));
    KV_TRY(remove_contents(target));
  }
  if (::unlinkat(parent.get(), last, AT_REMOVEDIR) != 0) return last_os_error();
  return {};
}

Result<Path> absolute_path(const Path& path) {
  std::error_code ec;
  Path out = std::filesystem::absolute(path, ec);
  if (ec) return fail(Error::io(ec.value()));
  return out;
}

}  // namespace kelvaran
