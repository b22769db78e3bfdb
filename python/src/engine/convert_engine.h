// Conversions of engine values, below the classes and iterators that use
// them: the binding layer knows only Python and the standard library.
//
//   ByteData (argument)     record data: bytes, bytearray or a sequence of u8,
//                           of which at most kByteDataItemLimit items are read
//   Record (result)         (timestamp, bytes)
//   RecordLength (result)   (timestamp, length)
//   JournalEntry (result)   (sequence, bytes)
//   Result<T> / Status      lifted into PyResult: the value, or the Kvar
//                           exception its error kind maps to
//
// A method taking or returning one of these must see this header; without
// it FromPy<ByteData> is incomplete and the method does not compile.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "binding/convert.h"
#include "binding/result.h"
#include "binding/to_python.h"
#include "journal/log.h"
#include "record_location.h"
#include "util/bytes.h"
#include "util/error.h"

namespace kelvaran::py {

// One more item than the largest record, so that an oversized sequence still
// reaches the engine's own size check without being walked (or allocated) to
// its end.
inline constexpr std::size_t kByteDataItemLimit = std::size_t{kMaxRecordDataLen} + 1;

template <>
struct FromPy<ByteData> {
  static bool convert(PyObject* o, ByteData& out) {
    return convert_byte_data(o, out, kByteDataItemLimit);
  }
};

template <>
struct ToPy<Record> {
  static PyObject* convert(const Record& r) {
    return ToPy<std::tuple<std::int64_t, ByteSpan>>::convert(
        std::tuple<std::int64_t, ByteSpan>(r.timestamp, r.data));
  }
};

template <>
struct ToPy<RecordLength> {
  static PyObject* convert(const RecordLength& r) {
    return ToPy<std::tuple<std::int64_t, std::uint32_t>>::convert(
        std::tuple<std::int64_t, std::uint32_t>(r.timestamp, r.length));
  }
};

template <>
struct ToPy<JournalEntry> {
  static PyObject* convert(const JournalEntry& e) {
    return ToPy<std::tuple<std::int64_t, ByteSpan>>::convert(
        std::tuple<std::int64_t, ByteSpan>(e.sequence, e.data));
  }
};

// An engine outcome as a method result.
template <class T>
PyResult<T> lift(Result<T>&& r) {
  if (!r) return std::move(r).error();
  return std::move(*r);
}
inline PyResult<void> lift(Status&& s) {
  if (!s) return std::move(s).error();
  return {};
}

}  // namespace kelvaran::py
