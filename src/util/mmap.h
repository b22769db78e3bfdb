// Memory-mapped file views. A zero-length file is never mapped: its view is
// empty (size 0), so readers report it as truncated instead of faulting.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"
#include "util/file.h"

namespace kelvaran {

// Maps in, ahead of use, the pages that lie wholly inside `memory` (writable
// memory the caller owns), so that filling it later takes no page faults: one
// call where a fault per page would be taken, which matters where faults on
// fresh memory are dear (virtual machines). Leaves the bytes as they are; a
// system that cannot do it leaves the pages to fault in one by one.
void prefault_writable(MutByteSpan memory);

// A mapping of a whole file, read-only or read-write. Owns the mapping; unmaps
// on destruction. Move-only. The file descriptor is not kept by the view.
class MmapView {
 public:
  MmapView() = default;
  // Maps the current length of `file`; writable when the file is.
  static Result<MmapView> map(const File& file, bool writable);
  // Opens `path` read-only, maps it and closes the descriptor.
  static Result<MmapView> map_path_read_only(const Path& path);
  // Maps the current length of `file` copy-on-write: the memory is writable
  // but what is written stays in this process and never reaches the file.
  // Pages not written show the file as it is, changes by others included.
  static Result<MmapView> map_private(const File& file);
  MmapView(MmapView&& other) noexcept;
  MmapView& operator=(MmapView&& other) noexcept;
  MmapView(const MmapView&) = delete;
  MmapView& operator=(const MmapView&) = delete;
  ~MmapView();

  const std::uint8_t* data() const { return data_; }
  std::uint8_t* mutable_data() const { return writable_ ? data_ : nullptr; }
  std::uint64_t size() const { return size_; }
  bool writable() const { return writable_; }
  ByteSpan bytes() const { return {data_, static_cast<std::size_t>(size_)}; }
  MutByteSpan mutable_bytes() const {
    return {mutable_data(), writable_ ? static_cast<std::size_t>(size_) : 0};
  }

  // Writes the dirty pages back synchronously (msync MS_SYNC). Nothing for a
  // private view, whose pages belong to no file.
  Status sync_pages() const;
  // Unmaps the pages of the view while keeping the range mapped: their
  // dirty state moves to the file's page cache and the next access maps them
  // again from there. False when the system refuses, and always for a
  // private view, whose written pages would be lost.
  bool drop_pages() const;

 private:
  friend class MappedFile;
  // Extends a non-empty mapping to `new_len` bytes of the same file, in place
  // or at a new address, keeping its pages. False (the view unchanged) when
  // the system cannot; the caller then maps the file anew.
  bool extend(std::uint64_t new_len);
  void reset();
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  bool writable_ = false;
  bool private_ = false;
};

// How far ahead of a write MappedFile::prefill_before_write makes pages.
inline constexpr std::uint64_t kPrefillAheadBytes = 256u << 10;

// A file together with its writable mapping: what the segment and state files
// hold while open. flush = the view's pages, then the file.
class MappedFile {
  static constexpr std::uint64_t kNoFreshBytes = ~std::uint64_t{0};

 public:
  MappedFile() = default;
  // Opens an existing file read-write (or read-only) and maps it whole.
  static Result<MappedFile> open(const Path& path, bool writable);
  // Opens an existing file read-only and maps it whole, copy-on-write
  // (MmapView::map_private): for a reader of files another process writes.
  // Whatever the reader settles in memory never reaches the file, and no
  // call through this object can change the file (the descriptor is
  // read-only: growth and flushes of the file fail or do nothing).
  static Result<MappedFile> open_private(const Path& path);
  // Creates a new file of `len` bytes (space reserved) and maps it.
  static Result<MappedFile> create(const Path& path, std::uint64_t len);
  MappedFile(MappedFile&&) noexcept = default;
  MappedFile& operator=(MappedFile&&) noexcept = default;

  const MmapView& view() const { return view_; }
  bool mapped() const { return view_.size() > 0; }
  std::uint64_t size() const { return view_.size(); }
  File& file() { return file_; }
  const File& file() const { return file_; }

  // Sets the file to `new_len` bytes (space reserved) and extends the
  // mapping. The view may move: pointers and spans into it must be taken
  // again afterwards. When the space cannot be reserved the view stays as it
  // was; when the new length cannot be mapped the view is left empty.
  Status grow(std::uint64_t new_len);
  // Writes the view's dirty pages and the file's buffers to disk.
  Status flush() const;
  // Reserves the disk space of [offset, end of file), once for this object:
  // for owners that give the room past their data back (File::release_after)
  // and take it again before the first write reaches it, so that a full disk
  // fails that write instead of faulting it. Nothing for a file opened
  // read-only, whose owner never writes it.
  Status reserve_room_from(std::uint64_t offset) {
    if (room_reserved_ || !file_.writable()) return {};
    return reserve_room_once(offset);
  }
  // Says that [offset, size()) holds nothing yet: its owner made the file
  // there (or the file grew there) and has written none of it. Growth
  // extends the range by what it adds; an opened file has none.
  void hold_fresh_from(std::uint64_t offset) { fresh_from_ = offset; }
  // Before the owner writes through the view past its write end, up to
  // `end`: when that reaches the fresh bytes, those up to `end` and
  // kPrefillAheadBytes after it are written as zeros through the
  // descriptor first. A store that faults in a page of a shared file
  // mapping the page cache does not hold yet costs several times what it
  // costs on a page a write already made dirty, so the owner's stores then
  // find their pages made. Only bytes that read as zero already are
  // written, so the file's contents never change; the owner must write
  // nothing at or past the fresh bytes without this call first. A write the
  // system refuses ends the prefilling and is no error: the stores fault
  // in their pages as they would without it.
  void prefill_before_write(std::uint64_t end) {
    if (end > fresh_from_) prefill(end);
  }
  // Both, as an owner does before it writes past its write end
  // `write_end`, up to `end`.
  Status prepare_write_past(std::uint64_t write_end, std::uint64_t end) {
    KV_TRY(reserve_room_from(write_end));
    prefill_before_write(end);
    return {};
  }
  // As flush(), for an owner whose view or descriptor may be gone (a failed
  // growth or remap released them): pages written through a released view
  // are in the page cache, not on disk yet, so the file at `path` is synced
  // all the same, through a descriptor opened for it when none is kept.
  Status flush_file(const Path& path) const;
  // Drops the mapping, keeping the descriptor.
  void unmap() { view_ = MmapView(); }

 private:
  Status reserve_room_once(std::uint64_t offset);
  void prefill(std::uint64_t end);

  File file_;
  MmapView view_;
  // Bytes from here to the end of the file read as zero and were never
  // written through this object; none when it is the file's length.
  std::uint64_t fresh_from_ = kNoFreshBytes;
  // Set by create, whose length is reserved whole, and by the first
  // reserve_room_from.
  bool room_reserved_ = false;
};

// Orders this thread's earlier stores into a shared mapping before its later
// ones, for a reader of the same file in another process. ThreadSanitizer
// cannot model fences and refuses them; its build checks threads of one
// process only, so there a compiler barrier stands in.
inline void order_mapped_stores() {
#if defined(__SANITIZE_THREAD__)
  std::atomic_signal_fence(std::memory_order_release);
#else
  std::atomic_thread_fence(std::memory_order_release);
#endif
}

// The reading side: this thread's earlier loads from a mapping before its
// later ones.
inline void order_mapped_loads() {
#if defined(__SANITIZE_THREAD__)
  std::atomic_signal_fence(std::memory_order_acquire);
#else
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

}  // namespace kelvaran
