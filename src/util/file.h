// The platform layer for files and directories: every OS call on files goes
// through here (with util/mmap.h and util/file_lock.h), so another OS is one
// place to change. Failures are Io errors carrying the OS error code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace kelvaran {

using Path = std::filesystem::path;

enum class OpenMode {
  ReadOnly,  // existing file, read only
  // Existing regular file, read only. Anything else at the path (a pipe, a
  // device, a folder) is refused without blocking: opening a pipe for
  // reading would wait for a writer that may never come.
  ReadOnlyRegular,
  ReadWrite,  // existing file, read and write
  // Existing file, read and write; a symbolic link at the path is refused
  // (ELOOP) instead of followed to a file elsewhere.
  ReadWriteNoFollow,
  CreateNew,       // new file, read and write; fails if it exists
  CreateOrOpen,    // read and write, created when missing
  CreateTruncate,  // read and write, created when missing, emptied when present
};

// An open file descriptor. Owns it; closes it on destruction. Move-only.
class File {
 public:
  File() = default;
  static Result<File> open(const Path& path, OpenMode mode);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool writable() const { return writable_; }

  Result<std::uint64_t> size() const;
  // Sets the length. Growth reserves the space on disk first, so that a full
  // disk is an Io error here rather than a fault when the mapping is touched.
  Status set_len(std::uint64_t len);
  // Reserves the disk space of the file from `offset` to its end again
  // where it was released (release_after). Nothing on filesystems without
  // support.
  Status reserve_from(std::uint64_t offset);
  // Gives the disk space of the file past `offset` (rounded up to a page)
  // back; the length stays and the bytes there read as zero. Nothing on
  // filesystems without support.
  Status release_after(std::uint64_t offset);
  Status sync();
  // Starts writing the file's dirty pages in [offset, offset + len) to disk
  // and returns without waiting for them: a later sync() then has less to
  // write. Says nothing of durability; a system without it does nothing.
  Status start_write_back(std::uint64_t offset, std::uint64_t len);
  // Reads exactly out.size() bytes at `offset`, fewer only at end of file;
  // returns how many were read.
  Result<std::size_t> read_at(std::uint64_t offset, MutByteSpan out) const;
  // Another descriptor of the same open file, with the same access, for a
  // helper's work that may outlive this one (a read of a block after the
  // segment closed or its file was unlinked).
  Result<File> duplicate() const;
  Status write_at(std::uint64_t offset, ByteSpan data);

 private:
  // Io unless the open descriptor is a regular file (EISDIR for a folder);
  // clears O_NONBLOCK.
  Status require_regular(const Path& path);

  int fd_ = -1;
  bool writable_ = false;
};

struct FileStat {
  std::uint64_t size = 0;
  bool is_dir = false;
  // A regular file (after following links); devices, pipes and sockets are not.
  bool is_file = false;
  // Which file it is: equal pairs name one file, whatever paths lead to it.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// nullopt only when the path (or a folder on it) does not exist; any other
// failure is an Io error, never "absent".
Result<std::optional<FileStat>> stat_path(const Path& path);

Result<Bytes> read_file(const Path& path);

// The first `max_len` bytes of a regular file (fewer when it is shorter) and
// its full length: for readers that never look past a known bound, so that a
// huge file at the path is not loaded into memory. Anything but a regular
// file is refused (OpenMode::ReadOnlyRegular).
struct FilePrefix {
  Bytes bytes;
  std::uint64_t file_len = 0;
};
Result<FilePrefix> read_file_prefix(const Path& path, std::uint64_t max_len);
// Creates or truncates `path` and writes `data` whole.
Status write_file(const Path& path, ByteSpan data);
// Creates the folder and its missing parents, each made durable in its
// parent (sync_dir).
Status create_dir_all(const Path& path);
// Makes the names in `dir` durable: on Linux a new file survives a power loss
// only once its folder is synced as well (syncing the file keeps its bytes,
// not its name). Creators of files call it once the file is written.
Status sync_dir(const Path& dir);
// Names of the entries of a folder (no "." or ".."), in no particular order.
Result<std::vector<std::string>> list_dir(const Path& path);
Status remove_file(const Path& path);
Status remove_dir_all(const Path& path);
// Renames in one step, replacing a file at `to` (Linux replaces an empty
// folder too); durable once the parent folders are synced.
Status rename_path(const Path& from, const Path& to);

// Removes a file its creator has just made unless keep() is called first: a
// creation that fails part way leaves nothing behind that a later open would
// trip over. Arm it only once the file exists and is this caller's, never
// for a file that was there before. Not copyable.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(Path path) : path_(std::move(path)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  // A failure to remove is not reported: the creation's own error is.
  ~RemoveUnlessKept() {
    if (!kept_) (void)remove_file(path_);
  }
  void keep() { kept_ = true; }

 private:
  Path path_;
  bool kept_ = false;
};

}  // namespace kelvaran
