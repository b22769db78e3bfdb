// The Python class QueryIterator: a lazy iterator over one query cursor
// yielding (timestamp, data) records, made only by Dataset.query. The cursor
// holds its own share of the dataset handle, so an open iterator keeps the
// engine dataset alive after the Dataset object is gone. Operations and
// locking: query/cursor_iterator.h.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "binding/class.h"
#include "query/cursor_iterator.h"

namespace kelvaran::py {

struct PyQueryIterator {
  using Item = Record;

  static Result<std::optional<Record>> engine_next(QueryCursor& c) { return c.next_record(); }
  static Result<std::vector<Record>> engine_collect(QueryCursor c,
                                                    std::optional<std::uint64_t> limit) {
    if (limit) return std::move(c).collect_take_records(*limit);
    return std::move(c).collect_all_records();
  }

  mutable CursorSlot slot;

  static PyClass py_class;
};

}  // namespace kelvaran::py
