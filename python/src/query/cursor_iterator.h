// What QueryIterator and QueryLengthIterator share: the slot that holds the
// query cursor, and the iterator operations, written once over the item kind.
//
// An iterator class It is a native value with
//
//   using Item = ...;                                 // OwnedRecord or RecordLength
//   static PyResult<std::optional<Item>> engine_next(QueryCursor&);
//   static PyResult<std::vector<Item>> engine_collect(QueryCursor, std::optional<std::uint64_t>);
//   static PyObject* second_of(Item&);                // the item's second field, a new reference,
//                                                     // taken from the item
//   static void give_second_back(Item&, PyObject*);   // undoes second_of, taking the reference
//   // After a step: the items the cursor serves ahead, appended to `out`
//   // (QueryCursor::serve_ahead_records_into); never fails.
//   static void engine_ahead(QueryCursor&, std::vector<Item>& out, std::uint64_t& change);
//
// whose engine errors are already the iteration errors below, and Item has
// a `timestamp`.
//   mutable CursorSlot<Item> slot;
//
// Every operation but __next__ takes the shared borrow (nothing takes the
// exclusive one, so the borrow never refuses, and __next__ spares itself
// the borrow for that reason) and then the slot's lock, which makes each
// operation atomic on the cursor. The lock is held only around engine calls:
// the items are turned into Python objects after it is released, so no Python
// code (a finaliser run by an allocation, say) can ever run while it is held
// and re-enter the iterator. An argument's __index__ runs before the lock is
// taken, for the same reason.
//
// A step hands out what the cursor serves and, under a second short lock,
// takes the items the cursor read ahead for the steps after it; those steps
// hand them out without the engine while the dataset's change count shows
// that steps taken then would serve the same (AheadItems). Whatever else
// uses the cursor (reverse, skip, the collects) first puts it back to where
// handing out stopped, so every result is what one step per item gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "binding/gil_lock.h"
#include "binding/method.h"
#include "binding/slots.h"
#include "dataset/cursor.h"
#include "engine/convert_engine.h"

namespace kelvaran::py {

// How much one run served ahead holds at most: the cursor's own longest
// read-ahead run, and this much record data once it holds one record.
inline constexpr std::size_t kAheadItems = 256;
inline constexpr std::uint64_t kAheadBytes = 64 * 1024;

// Gives `out` its room for a run; false when there is no memory for it (a
// run is only a saving, so it is then left out).
template <class Item>
bool reserve_ahead(std::vector<Item>& out) {
  try {
    out.reserve(kAheadItems);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The items a cursor served ahead of the one it was asked for, not yet handed
// out: later steps hand them out with no engine call and no dataset lock
// while the dataset's change count vouches for them (QueryCursor::
// serve_ahead_records_into). The cursor stands past the last of them; when
// the count moved, it is put back to where handing out stopped, and steps
// from there read anew what changed.
template <class Item>
struct AheadItems {
  // items[next..] are still to be handed out, in order.
  std::vector<Item> items;
  std::size_t next = 0;
  std::uint64_t change = 0;
  // The timestamp of the item handed out just before items[0].
  std::int64_t after = 0;

  bool pending() const { return next < items.size(); }
  std::int64_t last_handed_out() const { return next == 0 ? after : items[next - 1].timestamp; }
  // Keeps the room, which the next run reuses.
  void clear() {
    items.clear();
    next = 0;
  }
};

// One query cursor, or nothing once the iterator is closed (final: nothing
// puts a cursor back), with the items it served ahead. An internal fault
// inside an operation poisons the lock; every later operation then fails
// with an internal fault. Every operation holds the interpreter lock
// throughout, so the slot's lock is a GilLock: it never waits, and a step
// pays no system mutex for it.
template <class Item>
class CursorSlot {
 public:
  struct State {
    std::optional<QueryCursor> cursor;
    AheadItems<Item> ahead;

    // Gives the cursor back the items it served ahead that were not handed
    // out, so that it stands where handing out stopped: before anything
    // but a step uses it.
    void settle() {
      if (ahead.pending() && cursor.has_value()) cursor->resume_after(ahead.last_handed_out());
      ahead.clear();
    }
  };

  explicit CursorSlot(QueryCursor cursor)
      : slot_("query iterator", std::in_place, State{std::move(cursor), {}}) {}
  // Instances are moved into place once, before anything else can see them.
  CursorSlot(CursorSlot&& other) noexcept = default;
  CursorSlot& operator=(CursorSlot&&) = delete;

  // Runs f(state) with the slot's lock held.
  template <class F>
  decltype(auto) with(F&& f) {
    ++uses_;
    return slot_.with_or_fault(std::forward<F>(f));
  }
  // How many operations have taken the lock: a step's caller sees from it
  // whether anything else (Python code run by an allocation) used the
  // cursor since. Guarded by the interpreter lock.
  std::uint64_t uses() const { return uses_; }

  // Hands out (timestamp, second) as a 2-tuple, stealing `second`; nullptr
  // with the error set when the tuple cannot be made, and `second` is then
  // still the caller's. The tuple handed out last is filled again when its
  // taker has let it go (only the slot holds it), as the interpreter's own
  // item iterators do, so that a scan makes no tuple per record.
  PyObject* hand_out_pair(std::int64_t timestamp, PyObject* second) noexcept {
    PyObject* first = PyLong_FromLongLong(timestamp);
    if (first == nullptr) return nullptr;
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
  GilLock<State> slot_;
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
  using State = typename CursorSlot<Item>::State;

  // The item becomes a Python object once the slot's lock is released; it
  // hands its second field over rather than share it, which spares a
  // reference count taken and dropped on every step. When that fails (out
  // of memory), the item is made whole again and given back (to the items
  // served ahead, or the cursor is put back to it), so the next step serves
  // it rather than passing over it; unless Python code the allocation ran
  // has used the iterator meanwhile. A step that served a fresh item then
  // has the cursor serve ahead what the next steps will want.
  //
  // The receiver is taken without the shared borrow: nothing takes an
  // iterator's exclusive borrow, so the shared one could never be refused,
  // and its two atomic updates were a large part of a step served ahead.
  static PyResult<std::optional<Object>> next(Unborrowed<It> receiver) {
    const It& self = *receiver.value;
    bool ahead = false;
    PyResult<std::optional<Item>> item =
        self.slot.with([&ahead](State& s) -> PyResult<std::optional<Item>> {
          if (!s.cursor.has_value()) return std::nullopt;
          if (s.ahead.pending()) {
            if (s.cursor->unchanged_since(s.ahead.change)) [[likely]] {
              ahead = true;
              return std::optional<Item>(std::move(s.ahead.items[s.ahead.next++]));
            }
            s.settle();
          }
          PyResult<std::optional<Item>> item = It::engine_next(*s.cursor);
          // On an error the cursor stays: the next call asks it again.
          if (!item) return std::move(item).error();
          if (!item->has_value()) s.cursor.reset();  // the end of the range closes the iterator
          return std::move(*item);
        });
    if (!item) return std::move(item).error();
    if (!item->has_value()) {
      self.slot.drop_pair();
      return std::optional<Object>();
    }
    Item& got = **item;
    const std::int64_t timestamp = got.timestamp;
    const std::uint64_t uses = self.slot.uses();
    const auto give_back = [&] {
      if (self.slot.uses() != uses) return;
      self.slot.with([&](State& s) {
        if (!s.cursor.has_value()) return;
        if (ahead) {
          s.ahead.items[--s.ahead.next] = std::move(got);
        } else {
          s.cursor->put_back(timestamp);
        }
      });
    };
    PyObject* second = nullptr;
    try {
      second = It::second_of(got);
    } catch (...) {
      give_back();
      throw;
    }
    PyObject* const converted =
        second != nullptr ? self.slot.hand_out_pair(timestamp, second) : nullptr;
    if (converted == nullptr) {
      PyErr error = PyErr::fetch();
      if (second != nullptr) It::give_second_back(got, second);
      give_back();
      return error;
    }
    if (!ahead && self.slot.uses() == uses) {
      self.slot.with([timestamp](State& s) {
        if (!s.cursor.has_value()) return;
        s.ahead.clear();
        s.ahead.after = timestamp;
        It::engine_ahead(*s.cursor, s.ahead.items, s.ahead.change);
      });
    }
    return std::optional<Object>(Object::steal(converted));
  }

  static Object reverse(SharedSelf<It> self) {
    self.value.slot.with([](State& s) {
      s.settle();
      if (s.cursor.has_value()) s.cursor->reverse();
    });
    return Object::borrow(self.self);
  }

  static Object skip(SharedSelf<It> self, std::uint64_t count) {
    self.value.slot.with([count](State& s) {
      s.settle();
      if (s.cursor.has_value()) s.cursor->skip(count);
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
    self.slot.with([](State& s) {
      s.ahead.clear();
      s.cursor.reset();
    });
    self.slot.drop_pair();
  }

 private:
  // Takes the cursor out (the iterator is closed from here on, whatever the
  // engine then reports) and drains at most `limit` items from it.
  static PyResult<std::vector<Item>> collect(const It& self, std::optional<std::uint64_t> limit) {
    return self.slot.with([limit](State& s) -> PyResult<std::vector<Item>> {
      s.settle();
      std::optional<QueryCursor> cursor = std::exchange(s.cursor, std::nullopt);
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
