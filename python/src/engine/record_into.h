// Records read straight into Python bytes: the sinks that the copy-once
// reads of the engine fill, so that each record's data is copied once, from
// the mapping or the decoded block into the bytes object the caller gets.
//
// A sink runs under the dataset's mutex: it allocates a bytes object (not
// tracked by the cycle collector, so no collection and no Python code can
// run) and nothing else. When that allocation fails the sink refuses, the
// engine stops the read, and the call raises the pending MemoryError instead
// of the engine's refusal.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "binding/object.h"
#include "binding/result.h"
#include "binding/to_python.h"
#include "segment/record_sink.h"
#include "util/error.h"

namespace kelvaran::py {

// A record whose data is already a bytes object.
struct OwnedRecord {
  std::int64_t timestamp = 0;
  Object data;
};

template <>
struct ToPy<OwnedRecord> {
  // Hands the bytes object over to the tuple either way.
  static PyObject* convert(OwnedRecord&& r) { return convert(r); }
  static PyObject* convert(OwnedRecord& r) { return convert(r, nullptr); }
  // The same with `key`, when given, as the tuple's first item (a new
  // reference is taken): an int object the caller holds that equals the
  // record's timestamp, which spares making another.
  static PyObject* convert(OwnedRecord& r, PyObject* key) {
    // The tuple first: a fault making it leaves nothing of ours to drop,
    // and a tuple with empty slots is released safely.
    Object tuple = Object::steal(new_tuple(2));
    PyObject* ts = key != nullptr ? Py_NewRef(key) : PyLong_FromLongLong(r.timestamp);
    if (ts == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), 0, ts);                // steals
    PyTuple_SET_ITEM(tuple.get(), 1, r.data.release());  // steals
    return tuple.release();
  }
};

namespace detail {
inline std::uint8_t* new_bytes(std::size_t length, Object& out) noexcept {
  PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
  if (b == nullptr) return nullptr;
  out = Object::steal(b);
  return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b));
}
}  // namespace detail

// The sink of a read of one record.
class OneRecordSink {
 public:
  std::uint8_t* operator()(std::int64_t timestamp, std::size_t length) noexcept {
    record_.timestamp = timestamp;
    std::uint8_t* at = detail::new_bytes(length, record_.data);
    failed_ = at == nullptr;
    return at;
  }

  // The outcome of the read made through this sink; `on_error` turns an
  // engine error into the Python one.
  template <class OnError>
  PyResult<std::optional<OwnedRecord>> finish(Result<bool>&& found, OnError&& on_error) {
    if (failed_) return PyErr::fetch();
    if (!found) return on_error(found.error());
    if (!*found) return std::nullopt;
    return std::optional<OwnedRecord>(std::move(record_));
  }

 private:
  OwnedRecord record_;
  bool failed_ = false;
};

// The sink of a read of many records, kept in the order the engine gives.
class RecordListSink {
 public:
  std::uint8_t* operator()(std::int64_t timestamp, std::size_t length) noexcept {
    Object data;
    std::uint8_t* at = detail::new_bytes(length, data);
    if (at == nullptr) {
      failed_ = true;
      return nullptr;
    }
    try {
      records_.push_back(OwnedRecord{timestamp, std::move(data)});
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      failed_ = true;
      return nullptr;
    }
    return at;
  }

  template <class OnError>
  PyResult<std::vector<OwnedRecord>> finish(Result<std::uint64_t>&& count, OnError&& on_error) {
    if (failed_) return PyErr::fetch();
    if (!count) return on_error(count.error());
    return std::move(records_);
  }

 private:
  std::vector<OwnedRecord> records_;
  bool failed_ = false;
};

}  // namespace kelvaran::py
