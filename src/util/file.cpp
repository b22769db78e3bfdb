/*
 * Wraps the POSIX file and directory calls in Result and Status values. File owns one
 * close-on-exec descriptor, and its positional reads and writes loop over EINTR and short
 * transfers, so callers see whole-buffer operations. set_len, reserve_from and release_after
 * manage disk space and treat missing fallocate support as success or fall back to ftruncate. The
 * free functions build on File for whole-file reads and writes, and create_dir_all syncs the
 * parent of each folder it makes.
 */
#include "util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kelvaran {

namespace {

// Permission bits for files that open creates; the process umask can still clear some of them.
constexpr mode_t kFileMode = 0644;

}  // namespace

Result<File> File::open(const Path& path, OpenMode mode) {
  int flags = O_CLOEXEC;
  // Only the two read-only modes clear this, so every other mode yields a writable File.
  bool writable = true;
  switch (mode) {
    case OpenMode::ReadOnly:
      flags |= O_RDONLY;
      writable = false;
      break;
    case OpenMode::ReadOnlyRegular:
      // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer;
      // require_regular then refuses it or clears the flag.
      flags |= O_RDONLY | O_NONBLOCK;
      writable = false;
      break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::ReadWriteNoFollow: flags |= O_RDWR | O_NOFOLLOW; break;
    case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case OpenMode::CreateOrOpen: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  int fd;
  do {
    // The mode argument is used only when O_CREAT is among the flags.
    fd = ::open(path.c_str(), flags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  File f;
  f.fd_ = fd;
  f.writable_ = writable;
  // On failure the early return destroys f, which closes the descriptor, so a refused path leaves
  // nothing open.
  if (mode == OpenMode::ReadOnlyRegular) KV_TRY(f.require_regular(path));
  return f;
}

Status File::require_regular(const Path& path) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return last_os_error();
  // A folder fails as reading it would have.
  if (S_ISDIR(st.st_mode)) return fail(Error::io(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return fail(ErrorKind::Io, "{} is not a regular file", path.string());
  }
  // Reads of a regular file never block anyway; the flag is cleared so that
  // the descriptor behaves as any other.
  const int flags = ::fcntl(fd_, F_GETFL);
  // If F_GETFL fails, F_SETFL is skipped; either failure reports errno.
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
  return {};
}

// The source gets -1, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), writable_(other.writable_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The self-assignment check above keeps this from closing the descriptor about to be taken
    // over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    writable_ = other.writable_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return last_os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::set_len(std::uint64_t len) {
  KV_ASSIGN(auto current, size());
  // For example, growing from 100 to 4096 bytes calls posix_fallocate(0, 4096), which both
  // reserves the blocks and extends the length; a shrink or an equal length goes straight to
  // ftruncate.
  if (len > current) {
    int rc;
    do {
      // posix_fallocate returns its error number instead of setting errno, so rc serves as both
      // the retry test and the error code.
      rc = ::posix_fallocate(fd_, 0, static_cast<off_t>(len));
    } while (rc == EINTR);
    if (rc == 0) return {};
    // Filesystems without reservation support: fall through to a plain
    // length change, which is still correct, only not reserved.
    if (rc != EOPNOTSUPP && rc != EINVAL) return fail(Error::io(rc));
  }
  if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return last_os_error();
  return {};
}

Status File::reserve_from(std::uint64_t offset) {
  KV_ASSIGN(auto len, size());
  // This also keeps len - offset below from underflowing.
  if (offset >= len) return {};
  int rc;
  do {
    rc = ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(len - offset));
  } while (rc == EINTR);
  // Unsupported reservation counts as done, because unlike set_len there is no length to change.
  if (rc == 0 || rc == EOPNOTSUPP || rc == EINVAL) return {};
  return fail(Error::io(rc));
}

Status File::release_after(std::uint64_t offset) {
  constexpr std::uint64_t kPage = 4096;
  KV_ASSIGN(auto len, size());
  // Rounds up to a 4096 multiple so a partly used page keeps its bytes: offset 5000 gives 8192,
  // and 8192 stays 8192.
  const std::uint64_t from = (offset + kPage - 1) / kPage * kPage;
  if (from >= len) return {};
  // Hole punching requires FALLOC_FL_KEEP_SIZE, so the file length is unchanged.
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(len - from)) == 0) {
    return {};
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
  return last_os_error();
}

Status File::sync() {
  if (::fsync(fd_) != 0) return last_os_error();
  return {};
}

Status File::start_write_back(std::uint64_t offset, std::uint64_t len) {
  // sync_file_range with a length of zero would cover everything through the end of the file, not
  // nothing.
  if (len == 0) return {};
  if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len),
                        SYNC_FILE_RANGE_WRITE) == 0) {
    return {};
  }
  if (errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE) return {};
  return last_os_error();
}

Result<std::size_t> File::read_at(std::uint64_t offset, MutByteSpan out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // An interrupted call moved no data, so it is retried at the same offset.
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // A zero return is end of file, so done can end up smaller than out.size().
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<File> File::duplicate() const {
  File copy;
  // The new descriptor shares the open file description, and so its status flags; pread and pwrite
  // ignore the shared offset.
  copy.fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy.fd_ < 0) return last_os_error();
  copy.writable_ = writable_;
  return copy;
}

Status File::write_at(std::uint64_t offset, ByteSpan data) {
  std::size_t done = 0;
  // A partial write advances done, and the remainder is written at the matching offset.
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::optional<FileStat>> stat_path(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing path counts as absent; permission and other errors propagate.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileStat>{};
    return last_os_error();
  }
  // stat follows symbolic links, so the fields describe the target.
  return std::optional<FileStat>{
      FileStat{static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode), S_ISREG(st.st_mode),
               static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
}

Result<Bytes> read_file(const Path& path) {
  KV_ASSIGN(File f, File::open(path, OpenMode::ReadOnly));
  KV_ASSIGN(auto len, f.size());
  // The buffer is sized from the length at open. A file that shrank meanwhile gives a short read,
  // trimmed by resize(got).
  Bytes out(len);
  KV_ASSIGN(auto got, f.read_at(0, out));
  out.resize(got);
  return out;
}

Result<FilePrefix> read_file_prefix(const Path& path, std::uint64_t max_len) {
  KV_ASSIGN(File f, File::open(path, OpenMode::ReadOnlyRegular));
  FilePrefix out;
  KV_ASSIGN(out.file_len, f.size());
  // For example, a 10 MiB file with max_len 4096 reads 4096 bytes, while file_len still reports
  // the full 10 MiB.
  out.bytes.resize(static_cast<std::size_t>(std::min(out.file_len, max_len)));
  KV_ASSIGN(auto got, f.read_at(0, out.bytes));
  out.bytes.resize(got);
  return out;
}

Status write_file(const Path& path, ByteSpan data) {
  KV_ASSIGN(File f, File::open(path, OpenMode::CreateTruncate));
  return f.write_at(0, data);
}

Status sync_dir(const Path& dir) {
  int fd;
  do {
    // An empty path means the current directory, which is what parent_path gives for a bare file
    // name.
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  const int rc = ::fsync(fd);
  // errno is saved before close can overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::io(err));
  return {};
}

Status create_dir_all(const Path& path) {
  // The folders that are missing, deepest first: each one's name lives in
  // its parent, which is synced once it is made.
  std::vector<Path> missing;
  // Walks up from path, collecting the folders that do not exist. If a exists, path a/b/c yields
  // missing = [a/b/c, a/b]; a root ends the walk because it is its own parent.
  for (Path at = path; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    // If exists reports an error it returns false, so that folder is counted as missing.
    if (std::filesystem::exists(at, ec) || at == at.parent_path()) break;
    missing.push_back(at);
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(Error::io(ec.value()));
  // Syncs a/b, then a: each new folder's name is made durable in its parent.
  for (const Path& made : missing) KV_TRY(sync_dir(made.parent_path()));
  return {};
}

Result<std::vector<std::string>> list_dir(const Path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return last_os_error();
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; clearing errno first means only an error
  // leaves it nonzero.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir can change errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(Error::io(err));
  return names;
}

Status remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

Status rename_path(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return {};
}

Status remove_dir_all(const Path& path) {
  std::error_code ec;
  // An absent path is not an error for remove_all.
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(Error::io(ec.value()));
  return {};
}

}  // namespace kelvaran
