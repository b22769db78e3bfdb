// The Python class QueryIterator: a lazy iterator over one query cursor
// yielding (timestamp, data) records, made only by Dataset.query. The cursor
// holds its own share of the dataset handle, so an open iterator keeps the
// engine dataset alive after the Dataset object is gone; it holds the
// dataset's callbacks object too (types/dataset_callbacks.h). Operations and
// locking: query/cursor_iterator.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "binding/class.h"
#include "binding/object.h"
#include "engine/record_into.h"
#include "query/cursor_iterator.h"

namespace kelvaran::py {

struct PyQueryIterator {
  using Item = OwnedRecord;

  // Each record's data is copied once, into the bytes object handed out.
  static PyResult<std::optional<OwnedRecord>> engine_next(QueryCursor& c) {
    OneRecordSink sink;
    return sink.finish(c.next_record_into(sink), iteration_error);
  }
  static PyResult<std::vector<OwnedRecord>> engine_collect(QueryCursor c,
                                                           std::optional<std::uint64_t> limit) {
    RecordListSink sink;
    if (limit)
      return sink.finish(std::move(c).collect_take_records_into(*limit, sink), iteration_error);
    return sink.finish(std::move(c).collect_all_records_into(sink), iteration_error);
  }

  static void engine_ahead(QueryCursor& c, std::vector<OwnedRecord>& out, std::uint64_t& change) {
    if (!reserve_ahead(out)) return;
    bool short_of_memory = false;
    // Runs under the dataset's mutex: it only allocates, and never grows
    // `out`, whose room bounds the run.
    auto sink = [&](std::int64_t timestamp, std::size_t length) noexcept -> std::uint8_t* {
      if (out.size() == out.capacity()) return nullptr;
      Object data;
      std::uint8_t* at = detail::new_bytes(length, data);
      if (at == nullptr) {
        short_of_memory = true;
        return nullptr;
      }
      out.push_back(OwnedRecord{timestamp, std::move(data)});
      return at;
    };
    const std::size_t had = out.size();
    const std::size_t served =
        c.serve_ahead_records_into(out.capacity() - had, kAheadBytes, sink, change);
    // A record whose read failed after the sink gave it room was not served.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(had + served), out.end());
    // The step that comes to the record refused meets the shortage itself.
    if (short_of_memory) PyErr_Clear();
  }

  // The bytes object made under the cursor step.
  static PyObject* second_of(OwnedRecord& r) { return r.data.release(); }
  static void give_second_back(OwnedRecord& r, PyObject* data) { r.data = Object::steal(data); }

  mutable CursorSlot<OwnedRecord> slot;
  // The callbacks object of the cursor's dataset; kept after the cursor
  // goes, which only delays a collection while the iterator lives.
  Object callbacks;

  int traverse(visitproc visit, void* arg) const {
    if (const int r = callbacks.visit(visit, arg)) return r;
    return slot.visit(visit, arg);
  }

  static PyClass py_class;
};

}  // namespace kelvaran::py
