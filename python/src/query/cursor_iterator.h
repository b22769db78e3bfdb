// What QueryIterator and QueryLengthIterator share: the slot that holds the
// query cursor, and the iterator operations, written once over the item kind.
//
// An iterator class It is a native value with
//
//   using Item = ...;                                 // OwnedRecord or RecordLength
//   static PyResult<std::optional<Item>> engine_next(QueryCursor&);
//   static PyResult<std::vector<Item>> engine_collect(QueryCursor, std::optional<std::uint64_t>);
//   static PyObject* second_of(Item&);                // the item's second field, a new reference
//
// whose engine errors are already the iteration errors below.
//   mutable CursorSlot slot;
//
// Every operation takes the shared borrow (nothing takes the exclusive one,
// so the borrow never refuses) and then the slot's lock, which makes each
// operation atomic on the cursor. The lock is held only around engine calls:
// the items are turned into Python objects after it is released, so no Python
// code (a finaliser run by an allocation, say) can ever run while it is held
// and re-enter the iterator. An argument's __index__ runs before the lock is
// taken, for the same reason.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "binding/gil_lock.h"
#include "binding/method.h"
#include "binding/slots.h"
#include "dataset/cursor.h"
#include "engine/convert_engine.h"

namespace kelvaran::py {

// One query cursor, or nothing once the iterator is closed (final: nothing
// puts a cursor back). An internal fault inside an operation poisons the
// lock; every later operation then fails with an internal fault. Every
// operation holds the interpreter lock throughout, so the slot's lock is a
// GilLock: it never waits, and a step pays no system mutex for it.
class CursorSlot {
 public:
  using Cursor = std::optional<QueryCursor>;

  explicit CursorSlot(QueryCursor cursor) : slot_(std::in_place, std::move(cursor)) {}
  // Instances are moved into place once, before anything else can see them.
  CursorSlot(CursorSlot&& other) noexcept = default;
  CursorSlot& operator=(CursorSlot&&) = delete;

  // Runs f(cursor) with the slot's lock held.
  template <class F>
  decltype(auto) with(F&& f) {
    ++uses_;
    return slot_.with_or_fault("query iterator", std::forward<F>(f));
  }
  // How many operations have taken the lock: a step's caller sees from it
  // whether anything else (Python code run by an allocation) used the
  // cursor since. Guarded by the interpreter lock.
  std::uint64_t uses() const { return uses_; }

  // Hands out (timestamp, second) as a 2-tuple, stealing `second`; nullptr
  // with the error set when the timestamp cannot be made (`second` is then
  // released). The tuple handed out last is filled again when its taker
  // has let it go (only the slot holds it), as the interpreter's own item
  // iterators do, so that a scan makes no tuple per record.
  PyObject* hand_out_pair(std::int64_t timestamp, PyObject* second) {
    PyObject* first = PyLong_FromLongLong(timestamp);
    if (first == nullptr) {
      Py_DECREF(second);
      return nullptr;
    }
    PyObject* pair = last_pair_.get();
    if (pair != nullptr && Py_REFCNT(pair) == 1) {
      PyObject* old_first = PyTuple_GET_ITEM(pair, 0);
      PyObject* old_second = PyTuple_GET_ITEM(pair, 1);
      PyTuple_SET_ITEM(pair, 0, first);   // steals
      PyTuple_SET_ITEM(pair, 1, second);  // steals
      // An int and a bytes object: releasing them runs no Python code.
      Py_DECREF(old_first);
      Py_DECREF(old_second);
      Py_INCREF(pair);
      return pair;
    }
    PyObject* fresh = PyTuple_New(2);
    if (fresh == nullptr) {
      Py_DECREF(first);
      Py_DECREF(second);
      return nullptr;
    }
    PyTuple_SET_ITEM(fresh, 0, first);
    PyTuple_SET_ITEM(fresh, 1, second);
    Py_INCREF(fresh);
    last_pair_ = Object::steal(fresh);
    return fresh;
  }
  // Lets the tuple kept for reuse go (its data with it) once nothing more
  // is handed out.
  void drop_pair() { last_pair_.reset(); }
  int visit(visitproc visitor, void* arg) const { return last_pair_.visit(visitor, arg); }

 private:
  GilLock<Cursor> slot_;
  std::uint64_t uses_ = 0;
  // Guarded by the interpreter lock, like uses_.
  Object last_pair_;
};

// Errors met while a query iterator advances or drains are RuntimeErrors
// with the engine error's display text, never the Kvar classes.
inline PyErr iteration_error(const Error& e) { return runtime_error(e.to_string()); }

template <class It>
struct CursorIteratorOps {
  using Item = typename It::Item;

  // The item becomes a Python object once the slot's lock is released.
  // When that fails (out of memory), the cursor is put back to the item, so
  // the next step serves it rather than passing over it; unless Python code
  // the allocation ran has used the iterator meanwhile.
  static PyResult<std::optional<Object>> next(const It& self) {
    PyResult<std::optional<Item>> item =
        self.slot.with([](CursorSlot::Cursor& cursor) -> PyResult<std::optional<Item>> {
          if (!cursor.has_value()) return std::nullopt;
          PyResult<std::optional<Item>> item = It::engine_next(*cursor);
          // On an error the cursor stays: the next call asks it again.
          if (!item) return std::move(item).error();
          if (!item->has_value()) cursor.reset();  // the end of the range closes the iterator
          return std::move(*item);
        });
    if (!item) return std::move(item).error();
    if (!item->has_value()) {
      self.slot.drop_pair();
      return std::optional<Object>();
    }
    const std::int64_t timestamp = (*item)->timestamp;
    const std::uint64_t uses = self.slot.uses();
    const auto put_back = [&] {
      if (self.slot.uses() != uses) return;
      self.slot.with([timestamp](CursorSlot::Cursor& cursor) {
        if (cursor.has_value()) cursor->put_back(timestamp);
      });
    };
    PyObject* converted = nullptr;
    try {
      PyObject* second = It::second_of(**item);
      if (second != nullptr) converted = self.slot.hand_out_pair(timestamp, second);
    } catch (...) {
      put_back();
      throw;
    }
    if (converted == nullptr) {
      PyErr error = PyErr::fetch();
      put_back();
      return error;
    }
    return std::optional<Object>(Object::steal(converted));
  }

  static Object reverse(SharedSelf<It> self) {
    self.value.slot.with([](CursorSlot::Cursor& cursor) {
      if (cursor.has_value()) cursor->reverse();
    });
    return Object::borrow(self.self);
  }

  static Object skip(SharedSelf<It> self, std::uint64_t count) {
    self.value.slot.with([count](CursorSlot::Cursor& cursor) {
      if (cursor.has_value()) cursor->skip(count);
    });
    return Object::borrow(self.self);
  }

  static PyResult<std::vector<Item>> collect_all(const It& self) {
    return collect(self, std::nullopt);
  }

  static PyResult<std::vector<Item>> collect_take(const It& self, std::uint64_t count) {
    return collect(self, count);
  }

  static void close(const It& self) {
    self.slot.with([](CursorSlot::Cursor& cursor) { cursor.reset(); });
    self.slot.drop_pair();
  }

 private:
  // Takes the cursor out (the iterator is closed from here on, whatever the
  // engine then reports) and drains at most `limit` items from it.
  static PyResult<std::vector<Item>> collect(const It& self, std::optional<std::uint64_t> limit) {
    return self.slot.with([limit](CursorSlot::Cursor& slot) -> PyResult<std::vector<Item>> {
      std::optional<QueryCursor> cursor = std::exchange(slot, std::nullopt);
      if (!cursor) return std::vector<Item>{};
      return It::engine_collect(std::move(*cursor), limit);
    });
  }
};

// The text signatures are the whole docstrings.
inline constexpr char kReverseDoc[] = "reverse($self)\n--\n\n";
inline constexpr char kSkipDoc[] = "skip($self, count)\n--\n\n";
inline constexpr char kCollectAllDoc[] = "collect_all($self)\n--\n\n";
inline constexpr char kCollectTakeDoc[] = "collect_take($self, count)\n--\n\n";
inline constexpr char kCloseDoc[] = "close($self)\n--\n\n";

template <class It>
inline PyMethodDef kCursorIteratorMethods[] = {
    method<&CursorIteratorOps<It>::reverse, kReverseDoc>(),
    method<&CursorIteratorOps<It>::skip, kSkipDoc>(),
    method<&CursorIteratorOps<It>::collect_all, kCollectAllDoc>(),
    method<&CursorIteratorOps<It>::collect_take, kCollectTakeDoc>(),
    method<&CursorIteratorOps<It>::close, kCloseDoc>(),
    {},
};

template <class It>
inline const PyType_Slot kCursorIteratorSlots[] = {
    iter_self_slot<It>(),
    next_slot<&CursorIteratorOps<It>::next>(),
    {0, nullptr},
};

}  // namespace kelvaran::py
