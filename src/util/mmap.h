// Memory-mapped file views. A zero-length file is never mapped: its view is
// empty (size 0), so readers report it as truncated instead of faulting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "util/ahead_task.h"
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

// Address space a view that grows holds for its file (MmapView::extend).
inline constexpr std::uint64_t kViewGrowthReserve = 64u << 20;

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
  // Extends a non-empty shared mapping to `new_len` bytes of `file`, the
  // file it maps, keeping its pages. The first growth moves the view to the
  // start of address space held for it (kViewGrowthReserve, or four times
  // the new length when more); later ones map the file's new bytes in place
  // behind the old, so that growing moves no page tables: a move costs the
  // writer a TLB flush on every processor its threads run on. False when
  // the system cannot; the view may then have moved but maps what it did
  // (the caller maps the file anew).
  bool extend(const File& file, std::uint64_t new_len);
  void reset();
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  // Address space from data_ that the view holds: the mapping, then none of
  // the file. 0 until the first growth; unmapped with the view.
  std::uint64_t reserved_ = 0;
  bool writable_ = false;
  bool private_ = false;
};

// How many bytes of pages MappedFile::prefill_before_write makes at a time,
// ahead of the write that asks.
inline constexpr std::uint64_t kPrefillAheadBytes = 256u << 10;

// How many bytes of pages its owner is done with a MappedFile gathers before
// a helper writes them back (write_back_before).
inline constexpr std::uint64_t kWriteBackBytes = 1u << 20;

// A file together with its writable mapping: what the segment and state files
// hold while open. flush = the view's pages, then the file.
class MappedFile {
  static constexpr std::uint64_t kNoFreshBytes = ~std::uint64_t{0};

 public:
  MappedFile() = default;
  // Settles the helpers' work on the view (prefill_before_write,
  // write_back_before) first.
  ~MappedFile();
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
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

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
  // for owners that give the room past their data back (release_room_after)
  // and take it again before the first write reaches it, so that a full disk
  // fails that write instead of faulting it. Nothing for a file opened
  // read-only, whose owner never writes it.
  Status reserve_room_from(std::uint64_t offset) {
    if (room_reserved_ || !file_.writable()) return {};
    return reserve_room_once(offset);
  }
  // Gives the disk space past `offset` back (File::release_after) once the
  // pages being made ahead are settled, so that none of their zeros lands
  // after it.
  Status release_room_after(std::uint64_t offset) {
    settle_ahead();
    return file_.release_after(offset);
  }
  // Says that [offset, size()) holds nothing yet: its owner made the file
  // there (or the file grew there) and has written none of it. Growth
  // extends the range by what it adds; an opened file has none.
  void hold_fresh_from(std::uint64_t offset) { fresh_from_ = offset; }
  // Before the owner writes through the view past its write end, up to
  // `end`: the fresh bytes ahead of it are written as zeros through the
  // descriptor and their pages mapped in before the owner's stores reach
  // them. A store that faults in a page of a shared file mapping the page
  // cache does not hold yet costs several times what it costs on a page a
  // write already made dirty, and more than one that finds its page mapped.
  // A helper makes the next kPrefillAheadBytes while the owner writes what
  // was made before; when the owner gets there first (its first write, a
  // write longer than the distance, a process without helpers) it writes
  // the zeros itself, up to `end` and kPrefillAheadBytes after it. Only
  // bytes that read as zero already are written, so the file's contents
  // never change; the owner must write nothing at or past the fresh bytes
  // without this call first. A write the system refuses ends the
  // prefilling and is no error: the stores fault in their pages as they
  // would without it.
  void prefill_before_write(std::uint64_t end) {
    if (end + kPrefillAheadBytes / 2 > fresh_from_) prefill(end);
  }
  // Both, as an owner does before it writes past its write end
  // `write_end`, up to `end`.
  Status prepare_write_past(std::uint64_t write_end, std::uint64_t end) {
    KV_TRY(reserve_room_from(write_end));
    prefill_before_write(end);
    return {};
  }
  // Says that the owner is done writing [0, end), as a rule: once
  // kWriteBackBytes of such pages have gathered past those handed on
  // before, a helper unmaps them from the view and starts writing them to
  // disk without waiting for it. A later flush then finds little left to
  // write, and the disk's work overlaps the owner's. A later store there is
  // still correct: it maps the page in again, at a fault's cost. Nothing for
  // a read-only or private view; without a helper the flush writes them all.
  void write_back_before(std::uint64_t end) {
    if (end >= written_back_to_ + kWriteBackBytes) write_back(end);
  }
  // As flush(), for an owner whose view or descriptor may be gone (a failed
  // growth or remap released them): pages written through a released view
  // are in the page cache, not on disk yet, so the file at `path` is synced
  // all the same, through a descriptor opened for it when none is kept.
  Status flush_file(const Path& path) const;
  // Drops the mapping, keeping the descriptor.
  void unmap();

 private:
  Status reserve_room_once(std::uint64_t offset);
  void prefill(std::uint64_t end);
  void write_back(std::uint64_t end);
  // Queues `work(file, view)` on a helper, with a descriptor of its own and
  // the view as it is now, which must be settled (settle_helpers) before
  // it changes or goes; null when no descriptor, memory or helper is left.
  template <class T, class Work>
  std::shared_ptr<AheadTask<T>> start_on_view(Work work);
  // settle_ahead, and waits for the write-back a helper has begun or calls
  // off the one it has not.
  void settle_helpers();
  // Waits for the helper's pages when it has begun them and moves the fresh
  // mark past them; calls them off when it has not.
  void settle_ahead();

  File file_;
  MmapView view_;
  // Bytes from here to the end of the file read as zero and were never
  // written through this object, but for the helper's zeros of `ahead_`;
  // none when the file has no fresh bytes left.
  std::uint64_t fresh_from_ = kNoFreshBytes;
  // The helper making [fresh_from_, its result) ahead of the owner's
  // writes, through a descriptor of its own and the view as it is now: the
  // view is settled (settle_ahead) before anything changes or drops it.
  // Its result is the end it reached, kNoFreshBytes when a write failed.
  std::shared_ptr<AheadTask<std::uint64_t>> ahead_;
  // Pages before this were handed to a helper to write back (or were due
  // while none could take them).
  std::uint64_t written_back_to_ = 0;
  // The helper unmapping [its start, written_back_to_) from the view as it
  // is now and starting its write-back, through a descriptor of its own;
  // settled with ahead_. Its result says whether the write-back began.
  std::shared_ptr<AheadTask<bool>> back_;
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
