#include "util/mmap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "util/fault.h"

namespace kelvaran {

namespace {

std::uintptr_t page_bytes() {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

Result<MmapView> MmapView::map(const File& file, bool writable) {
  KV_ASSIGN(auto len, file.size());
  MmapView v;
  if (len == 0) return v;
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* p = ::mmap(nullptr, static_cast<std::size_t>(len), prot, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) return last_os_error();
  v.data_ = static_cast<std::uint8_t*>(p);
  v.size_ = len;
  v.writable_ = writable;
  return v;
}

Result<MmapView> MmapView::map_private(const File& file) {
  KV_ASSIGN(auto len, file.size());
  MmapView v;
  if (len == 0) return v;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ | PROT_WRITE, MAP_PRIVATE,
                   file.fd(), 0);
  if (p == MAP_FAILED) return last_os_error();
  v.data_ = static_cast<std::uint8_t*>(p);
  v.size_ = len;
  v.writable_ = true;
  v.private_ = true;
  return v;
}

Result<MmapView> MmapView::map_path_read_only(const Path& path) {
  KV_ASSIGN(File f, File::open(path, OpenMode::ReadOnly));
  return map(f, false);
}

MmapView::MmapView(MmapView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      writable_(std::exchange(other.writable_, false)),
      private_(std::exchange(other.private_, false)) {}

MmapView& MmapView::operator=(MmapView&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    writable_ = std::exchange(other.writable_, false);
    private_ = std::exchange(other.private_, false);
  }
  return *this;
}

MmapView::~MmapView() { reset(); }

void MmapView::reset() {
  if (data_ != nullptr) ::munmap(data_, static_cast<std::size_t>(std::max(size_, reserved_)));
  data_ = nullptr;
  size_ = 0;
  reserved_ = 0;
  writable_ = false;
  private_ = false;
}

bool MmapView::extend(const File& file, std::uint64_t new_len) {
  if (data_ == nullptr || private_ || new_len < size_) return false;
  const std::uint64_t page = page_bytes();
  // What the kernel maps of the view: its length up to a whole page.
  const std::uint64_t mapped = (size_ + page - 1) / page * page;
  if (new_len > std::max(reserved_, mapped)) {
    // Address space for this growth and the next ones, the pages already
    // mapped moved to its start: while the file grows into it, no growth
    // moves a page table again.
    const std::uint64_t reserve = std::max<std::uint64_t>(kViewGrowthReserve, 4 * new_len);
    void* base = ::mmap(nullptr, static_cast<std::size_t>(reserve), PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return false;
    void* moved = ::mremap(data_, static_cast<std::size_t>(mapped),
                           static_cast<std::size_t>(mapped), MREMAP_MAYMOVE | MREMAP_FIXED, base);
    if (moved == MAP_FAILED) {
      ::munmap(base, static_cast<std::size_t>(reserve));
      return false;
    }
    // The old reservation's unused end is left behind by the move.
    if (reserved_ > mapped) ::munmap(data_ + mapped, static_cast<std::size_t>(reserved_ - mapped));
    data_ = static_cast<std::uint8_t*>(moved);
    reserved_ = reserve;
  }
  if (new_len > mapped) {
    // The file's new bytes mapped over the reservation right behind the
    // old ones; the kernel joins the two into one mapping.
    const int prot = PROT_READ | (writable_ ? PROT_WRITE : 0);
    void* p = ::mmap(data_ + mapped, static_cast<std::size_t>(new_len - mapped), prot,
                     MAP_SHARED | MAP_FIXED, file.fd(), static_cast<off_t>(mapped));
    if (p == MAP_FAILED) return false;
  }
  size_ = new_len;
  return true;
}

Status MmapView::sync_pages() const {
  if (data_ == nullptr || !writable_ || private_) return {};
  if (::msync(data_, static_cast<std::size_t>(size_), MS_SYNC) != 0) {
    return last_os_error();
  }
  return {};
}

bool MmapView::drop_pages() const {
  if (data_ == nullptr) return true;
  if (private_) return false;
  return ::madvise(data_, static_cast<std::size_t>(size_), MADV_DONTNEED) == 0;
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace {

// Gives `advice` for the pages that lie wholly inside `memory`.
void advise_whole_pages(MutByteSpan memory, int advice) {
  const std::uintptr_t page = page_bytes();
  const auto begin = reinterpret_cast<std::uintptr_t>(memory.data());
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + memory.size()) & ~(page - 1);
  if (first >= last) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void prefault_writable(MutByteSpan memory) {
  // Older kernels refuse the advice (EINVAL); the pages then fault in as the
  // memory is written, as they would have without this call.
  advise_whole_pages(memory, MADV_POPULATE_WRITE);
}

Result<MappedFile> MappedFile::open(const Path& path, bool writable) {
  MappedFile m;
  KV_ASSIGN(m.file_, File::open(path, writable ? OpenMode::ReadWrite : OpenMode::ReadOnly));
  KV_ASSIGN(m.view_, MmapView::map(m.file_, writable));
  return m;
}

Result<MappedFile> MappedFile::open_private(const Path& path) {
  MappedFile m;
  KV_ASSIGN(m.file_, File::open(path, OpenMode::ReadOnly));
  KV_ASSIGN(m.view_, MmapView::map_private(m.file_));
  return m;
}

Result<MappedFile> MappedFile::create(const Path& path, std::uint64_t len) {
  MappedFile m;
  KV_ASSIGN(m.file_, File::open(path, OpenMode::CreateNew));
  KV_TRY(m.file_.set_len(len));
  KV_ASSIGN(m.view_, MmapView::map(m.file_, true));
  m.room_reserved_ = true;
  return m;
}

MappedFile::~MappedFile() { settle_helpers(); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    settle_helpers();
    file_ = std::move(other.file_);
    view_ = std::move(other.view_);
    fresh_from_ = std::exchange(other.fresh_from_, kNoFreshBytes);
    written_back_to_ = std::exchange(other.written_back_to_, 0);
    room_reserved_ = other.room_reserved_;
    ahead_ = std::move(other.ahead_);
    back_ = std::move(other.back_);
  }
  return *this;
}

void MappedFile::unmap() {
  settle_helpers();
  view_ = MmapView();
}

Status MappedFile::grow(std::uint64_t new_len) {
  // The helpers' pages lie in the view that may move below.
  settle_helpers();
  // The space is reserved before the mapping reaches it, so no page of the
  // view ever lies past the end of the file.
  // What the file gains holds nothing yet; a length that cannot be read
  // leaves nothing known to be fresh.
  const Result<std::uint64_t> old_len = file_.size();
  KV_TRY(file_.set_len(new_len));
  fresh_from_ = old_len ? std::min(fresh_from_, *old_len) : kNoFreshBytes;
  // Moving the mapping keeps its pages and page tables; mapping the file anew
  // would fault every page in again.
  if (view_.writable() == file_.writable() && view_.extend(file_, new_len)) return {};
  view_ = MmapView();
  KV_ASSIGN(view_, MmapView::map(file_, file_.writable()));
  return {};
}

namespace {

// Writes zeros over [from, to) of `file`, which must read as zero there;
// false when a write failed.
bool write_zeros(File& file, std::uint64_t from, std::uint64_t to) {
  static constexpr std::array<std::uint8_t, 64u << 10> kZeros{};
  for (std::uint64_t at = from; at < to; at += kZeros.size()) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kZeros.size(), to - at));
#ifndef NDEBUG
    // An owner that wrote past the fresh bytes without saying so first
    // would have its bytes overwritten here.
    std::array<std::uint8_t, kZeros.size()> held{};
    Result<std::size_t> got = file.read_at(at, {held.data(), len});
    if (got && !std::equal(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(*got),
                           kZeros.begin())) {
      internal_fault("prefill would overwrite bytes written past the fresh mark");
    }
#endif
    if (!file.write_at(at, {kZeros.data(), len})) return false;
  }
  return true;
}

}  // namespace

void MappedFile::prefill(std::uint64_t end) {
  if (!view_.writable() || !file_.writable()) return;
  settle_ahead();
  const std::uint64_t size = view_.size();
  if (end > fresh_from_ && fresh_from_ < size) {
    // The owner is here before any helper: it writes the zeros itself.
    const std::uint64_t to =
        end >= size - std::min(size, kPrefillAheadBytes) ? size : end + kPrefillAheadBytes;
    fresh_from_ = write_zeros(file_, fresh_from_, to) ? to : kNoFreshBytes;
  }
  if (fresh_from_ >= size) {
    fresh_from_ = kNoFreshBytes;
    return;
  }
  // The next stretch on a helper; when none takes it, the owner makes its
  // pages itself once it gets there.
  const std::uint64_t from = fresh_from_;
  const std::uint64_t to = std::min(size, from + kPrefillAheadBytes);
  ahead_ = start_on_view<std::uint64_t>([from, to](File& file, std::uint8_t* view) {
    if (!write_zeros(file, from, to)) return kNoFreshBytes;
    prefault_writable({view + from, static_cast<std::size_t>(to - from)});
    return to;
  });
}

void MappedFile::settle_ahead() {
  if (!ahead_) return;
  const std::optional<std::uint64_t> reached = ahead_->take_if_begun();
  ahead_.reset();
  if (reached) fresh_from_ = *reached;
}

void MappedFile::write_back(std::uint64_t end) {
  if (!view_.writable() || !file_.writable()) return;
  // One batch at a time: while one is still being written the pages gather
  // for the next, which then takes them all.
  if (back_) {
    if (!back_->finished()) return;
    back_.reset();
  }
  const std::uint64_t to = std::min(end, view_.size()) / page_bytes() * page_bytes();
  if (to <= written_back_to_) return;
  const std::uint64_t from = written_back_to_;
  // Done with whether or not a helper takes them: a flush writes what is
  // left, and an owner without helpers is not slowed here.
  written_back_to_ = to;
  back_ = start_on_view<bool>([from, to](File& file, std::uint8_t* view) {
    // Unmapped first, as in flush(): writing back a page still mapped
    // write-protects it first, a TLB flush on every processor the owner's
    // threads run on for each page.
    advise_whole_pages({view + from, static_cast<std::size_t>(to - from)}, MADV_DONTNEED);
    return file.start_write_back(from, to - from).has_value();
  });
}

template <class T, class Work>
std::shared_ptr<AheadTask<T>> MappedFile::start_on_view(Work work) {
  Result<File> second = file_.duplicate();
  if (!second) return nullptr;
  // Out of memory the work is left undone: the owner's write that asked
  // for it must not fail here.
  try {
    auto file = std::make_shared<File>(std::move(*second));
    return AheadTask<T>::start(
        [file, view = view_.mutable_data(), work] { return work(*file, view); });
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void MappedFile::settle_helpers() {
  settle_ahead();
  if (!back_) return;
  (void)back_->take_if_begun();
  back_.reset();
}

Status MappedFile::flush() const {
  if (file_.is_open() && file_.writable()) {
    // Writing back a page that is still mapped write-protects it first, one
    // TLB flush per page, which costs several times the write itself. With
    // the pages unmapped beforehand (one flush for the whole view; the dirty
    // state stays with the page cache) the fsync below writes them without
    // it. msync remains the way when the system refuses.
    if (!view_.drop_pages()) KV_TRY(view_.sync_pages());
    // fsync through a const handle: the descriptor itself is not changed.
    KV_TRY(const_cast<File&>(file_).sync());
    return {};
  }
  return view_.sync_pages();
}

Status MappedFile::reserve_room_once(std::uint64_t offset) {
  KV_TRY(file_.reserve_from(offset));
  room_reserved_ = true;
  return {};
}

Status MappedFile::flush_file(const Path& path) const {
  if (file_.is_open()) return flush();
  KV_ASSIGN(File file, File::open(path, OpenMode::ReadOnly));
  return file.sync();
}

}  // namespace kelvaran
