// The Python class QueryLengthIterator: a lazy iterator over one query cursor
// yielding (timestamp, length) pairs, made only by Dataset.query_length. It is
// not a module attribute: its type is created the first time one is returned.
// Like QueryIterator it holds the dataset and its callbacks object.
// Operations and locking: query/cursor_iterator.h.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "binding/class.h"
#include "binding/object.h"
#include "query/cursor_iterator.h"

namespace kelvaran::py {

struct PyQueryLengthIterator {
  using Item = RecordLength;

  static PyResult<std::optional<RecordLength>> engine_next(QueryCursor& c) {
    Result<std::optional<RecordLength>> item = c.next_length();
    if (!item) return iteration_error(item.error());
    return std::move(*item);
  }
  static PyResult<std::vector<RecordLength>> engine_collect(QueryCursor c,
                                                            std::optional<std::uint64_t> limit) {
    Result<std::vector<RecordLength>> items =
        limit ? std::move(c).collect_take_lengths(*limit) : std::move(c).collect_all_lengths();
    if (!items) return iteration_error(items.error());
    return std::move(*items);
  }

  static void engine_ahead(QueryCursor& c, std::vector<RecordLength>& out, std::uint64_t& change) {
    if (reserve_ahead(out)) c.serve_ahead_lengths(out.capacity() - out.size(), out, change);
  }

  static PyObject* second_of(RecordLength& r) { return PyLong_FromUnsignedLong(r.length); }
  // The item keeps its length whole; the int made from it just goes.
  static void give_second_back(RecordLength&, PyObject* length) { Py_DECREF(length); }

  mutable CursorSlot<RecordLength> slot;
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
