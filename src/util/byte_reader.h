// Bounds-checked little-endian access to a byte view: every load and store
// names its offset and fails with InvalidData when the bytes it needs lie
// outside the view, so code that reads files never does pointer arithmetic
// after a separate range check. The view must outlive the reader or writer;
// neither owns, copies or locks anything.
//
//   ByteReader r(bytes);
//   KV_ASSIGN(auto count, r.u32(kCountOffset));
//
// Offsets and lengths are 64-bit and their sum is computed without overflow,
// so values taken from disk can be passed as they are.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/bytes.h"
#include "util/checked.h"
#include "util/error.h"

namespace kelvaran {

// InvalidData "{what}: {len} bytes at offset {offset} lie outside the {size}-byte view".
inline Error out_of_bounds(std::string_view what, std::uint64_t offset, std::uint64_t len,
                           std::uint64_t size) {
  return Error::invalid_data("{}: {} bytes at offset {} lie outside the {}-byte view", what, len,
                             offset, size);
}

class ByteReader {
 public:
  // `what` names the view in errors ("data segment", "index entry", ...).
  explicit ByteReader(ByteSpan view, std::string_view what = "read") : view_(view), what_(what) {}

  std::uint64_t size() const { return view_.size(); }
  bool fits(std::uint64_t offset, std::uint64_t len) const {
    return range_fits(offset, len, view_.size());
  }

  Result<ByteSpan> span(std::uint64_t offset, std::uint64_t len) const {
    if (!fits(offset, len)) return fail(out_of_bounds(what_, offset, len, view_.size()));
    return view_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(len));
  }
  // Everything from `offset` to the end.
  Result<ByteSpan> rest(std::uint64_t offset) const {
    if (offset > view_.size()) return fail(out_of_bounds(what_, offset, 0, view_.size()));
    return view_.subspan(static_cast<std::size_t>(offset));
  }

  template <class T>
  Result<T> load(std::uint64_t offset) const {
    if (!fits(offset, sizeof(T))) return fail(out_of_bounds(what_, offset, sizeof(T), size()));
    return load_le<T>(view_.data() + offset);
  }
  Result<std::uint8_t> u8(std::uint64_t offset) const { return load<std::uint8_t>(offset); }
  Result<std::uint16_t> u16(std::uint64_t offset) const { return load<std::uint16_t>(offset); }
  Result<std::uint32_t> u32(std::uint64_t offset) const { return load<std::uint32_t>(offset); }
  Result<std::uint64_t> u64(std::uint64_t offset) const { return load<std::uint64_t>(offset); }
  Result<std::int64_t> i64(std::uint64_t offset) const { return load<std::int64_t>(offset); }

  ByteSpan view() const { return view_; }

 private:
  ByteSpan view_;
  std::string_view what_;
};

class ByteWriter {
 public:
  explicit ByteWriter(MutByteSpan view, std::string_view what = "write")
      : view_(view), what_(what) {}

  std::uint64_t size() const { return view_.size(); }
  bool fits(std::uint64_t offset, std::uint64_t len) const {
    return range_fits(offset, len, view_.size());
  }

  Result<MutByteSpan> span(std::uint64_t offset, std::uint64_t len) const {
    if (!fits(offset, len)) return fail(out_of_bounds(what_, offset, len, view_.size()));
    return view_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(len));
  }

  template <class T>
  Status store(std::uint64_t offset, T value) const {
    if (!fits(offset, sizeof(T))) return fail(out_of_bounds(what_, offset, sizeof(T), size()));
    store_le<T>(view_.data() + offset, value);
    return {};
  }
  Status put_u8(std::uint64_t offset, std::uint8_t v) const { return store(offset, v); }
  Status put_u16(std::uint64_t offset, std::uint16_t v) const { return store(offset, v); }
  Status put_u32(std::uint64_t offset, std::uint32_t v) const { return store(offset, v); }
  Status put_u64(std::uint64_t offset, std::uint64_t v) const { return store(offset, v); }
  Status put_i64(std::uint64_t offset, std::int64_t v) const { return store(offset, v); }
  // Copies `bytes` to `offset`; nothing is written when they do not fit.
  Status put_bytes(std::uint64_t offset, ByteSpan bytes) const {
    KV_ASSIGN(auto dst, span(offset, bytes.size()));
    if (!bytes.empty()) std::memcpy(dst.data(), bytes.data(), bytes.size());
    return {};
  }

  ByteReader reader() const { return ByteReader(ByteSpan(view_), what_); }
  MutByteSpan view() const { return view_; }

 private:
  MutByteSpan view_;
  std::string_view what_;
};

}  // namespace kelvaran
