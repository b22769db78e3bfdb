/*
 * Implements the Python Dataset class over an engine DatasetHandle. make_dataset builds an
 * instance from a handle, a per-store id and a read-only flag, together with the dataset's
 * callbacks object. Write, append and delete go through modify, which refuses them on a read-only
 * dataset and runs wake callbacks once the engine call has ended. Reads either copy records
 * through a sink or turn an engine Result into a Python value with lift. query and query_length
 * return lazy iterators that keep the callbacks object alive. The first line of each docstring is
 * CPython's text-signature form and also supplies parameter names for argument errors.
 */
#include "types/dataset.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "binding/method.h"
#include "binding/slots.h"
#include "engine/convert_engine.h"
#include "engine/record_into.h"
#include "query/query_iterator.h"
#include "query/query_length_iterator.h"
#include "types/data_set_inspect_result.h"
#include "types/dataset_callbacks.h"
#include "types/wake_callback.h"

namespace kelvaran::py {

// The callbacks object is fetched first, so if it fails no Dataset is created. data_dir is read
// from the handle before the handle is moved into the instance.
PyResult<Object> make_dataset(DatasetHandle handle, std::uint64_t id, bool read_only) {
  PyResult<Object> callbacks = dataset_callbacks(handle);
  if (!callbacks) return std::move(callbacks).error();
  std::string data_dir = handle.shown_dir().native();
  return make_instance(
      PyDataset{std::move(data_dir), std::move(handle), id, read_only, std::move(*callbacks)});
}

namespace {

// The modifying methods: refused on a read-only store's dataset after the
// argument conversions and before any engine call. The wake callbacks a
// change signals (its queue's, and the journal queue's for a journaled
// dataset, which the engine signals with this dataset still locked) run
// once the engine call has returned and the borrow has ended, before the
// method returns: a thread that a callback wakes may use this object.
template <auto Op, class... A>
PyResult<void> modify(Exclusive<PyDataset> self, A... args) {
  // Exclusive gives sole access to the instance for the engine call; end_borrow releases it before
  // the wake callbacks run.
  PyDataset& d = self.value;
  // This check runs after Python arguments have been converted, so a bad argument is reported
  // ahead of the read-only error.
  if (d.read_only) return runtime_error("Dataset is read-only");
  // The first lambda makes the engine call and turns its Result into a PyResult. The second ends
  // the borrow at the point where with_wake_callbacks needs it ended.
  return with_wake_callbacks([&] { return lift((d.handle.*Op)(args...)); },
                             [&] { self.end_borrow(); });
}

// The "write($self, timestamp, data)\n--\n\n" prefix is the form CPython reads as
// __text_signature__. The rest of the docstring is what help() shows.
constexpr char kWriteDoc[] =
    "write($self, timestamp, data)\n--\n\n"
    "Write a record (timestamp, data).\n"
    "\n"
    "Args:\n"
    "    timestamp: Signed i64 business timestamp. Negative values and 0 are valid.\n"
    "    data: Payload bytes.\n"
    "\n"
    "Raises:\n"
    "    KvarInvalidDataError: out-of-order missing timestamp or oversized record.";
// Passes the payload as a byte view taken from ByteData. The read-only check and the wake
// callbacks come from modify.
PyResult<void> write(Exclusive<PyDataset> d, std::int64_t timestamp, const ByteData& data) {
  return modify<&DatasetHandle::write>(d, timestamp, data.bytes());
}

constexpr char kAppendDoc[] =
    "append($self, timestamp, data)\n--\n\n"
    "Append bytes to a record.";
// Goes through modify like write, so on a read-only dataset it raises before any engine call.
PyResult<void> append(Exclusive<PyDataset> d, std::int64_t timestamp, const ByteData& data) {
  return modify<&DatasetHandle::append>(d, timestamp, data.bytes());
}

constexpr char kWriteNowDoc[] =
    "write_now($self, data)\n--\n\n"
    "Write a record using the current Unix timestamp (seconds).\n"
    "\n"
    "Args:\n"
    "    data: Payload bytes.\n"
    "\n"
    "Raises:\n"
    "    KvarInvalidDataError: oversized record.";
// The engine chooses the timestamp here, so only the payload is passed on.
PyResult<void> write_now(Exclusive<PyDataset> d, const ByteData& data) {
  return modify<&DatasetHandle::write_now>(d, data.bytes());
}

constexpr char kAppendNowDoc[] =
    "append_now($self, data)\n--\n\n"
    "Append data to a record using the current Unix timestamp (seconds).\n"
    "\n"
    "Args:\n"
    "    data: Payload bytes to append.\n"
    "\n"
    "Raises:\n"
    "    KvarInvalidDataError: if append would exceed max record size.";
// Uses the same path as write_now but with the append operation.
PyResult<void> append_now(Exclusive<PyDataset> d, const ByteData& data) {
  return modify<&DatasetHandle::append_now>(d, data.bytes());
}

constexpr char kDeleteDoc[] =
    "delete($self, timestamp)\n--\n\n"
    "Delete the record at the given timestamp.\n"
    "\n"
    "The index entry is marked as the sentinel (block offset all ones, in-block\n"
    "position 0xFFFF) and the data segment's invalid record count is incremented.\n"
    "The physical data remains on disk until retention-based reclamation or\n"
    "future compaction.\n"
    "\n"
    "Args:\n"
    "    timestamp: Exact signed business timestamp of the record to delete.\n"
    "\n"
    "Raises:\n"
    "    KvarNotFoundError: no real data exists at that timestamp, or the dataset is empty.\n"
    "    KvarExpiredError: the timestamp is expired.";
// Goes through modify, so on a read-only dataset it fails before any lookup and never raises a
// not-found error.
PyResult<void> delete_record(Exclusive<PyDataset> d, std::int64_t timestamp) {
  return modify<&DatasetHandle::delete_record>(d, timestamp);
}

constexpr char kReadDoc[] =
    "read($self, timestamp)\n--\n\n"
    "Read a single record by timestamp.\n"
    "\n"
    "Args:\n"
    "    timestamp: Exact signed business timestamp.\n"
    "\n"
    "Returns:\n"
    "    Optional[tuple[int, bytes]]: (timestamp, data) if found, or None\n"
    "        when the timestamp does not exist, or the entry is deleted/filler.";
// Engine errors of the copy-once reads, as every method raises them.
Error as_kvar(const Error& e) { return e; }

// The timestamp is taken as the object: an exact int is the timestamp the
// record found carries, so the result holds that object again rather than
// a new int, the one allocation of a read besides its tuple and its bytes.
// Any other object converts, and fails, as every i64 parameter does.
PyResult<std::optional<Object>> read(PyDataset& d, PyObject* timestamp) {
  // Stays 0 only until the conversion below either succeeds or returns an error.
  std::int64_t ts = 0;
  // A non-int, or an int outside the i64 range such as 2**63, fails here the same way any i64
  // parameter would.
  if (!FromPy<std::int64_t>::convert(timestamp, ts)) {
    // Names the failing argument after the first parameter parsed from kReadDoc's signature line,
    // then returns the Python error that is now pending.
    wrap_argument_error(SignatureOf<kReadDoc>::value.params[0].name);
    return PyErr::fetch();
  }
  // The sink receives at most one record from the engine and keeps its own copy of it.
  OneRecordSink sink;
  // finish combines the engine's status with what the sink holds; an engine error passes through
  // as_kvar unchanged.
  PyResult<std::optional<OwnedRecord>> found = sink.finish(d.handle.read_into(ts, sink), as_kvar);
  if (!found) return std::move(found).error();
  // Reached when no record was found; Python receives None.
  if (!*found) return std::nullopt;
  OwnedRecord& record = **found;
  // The caller's object is reused only for an exact int equal to the found timestamp. For example,
  // read(True) converts to 1 but is a bool, so the tuple gets a new int 1 rather than True.
  PyObject* const same =
      record.timestamp == ts && PyLong_CheckExact(timestamp) ? timestamp : nullptr;
  // When same is null, the converter makes a new int for the timestamp.
  PyObject* const tuple = ToPy<OwnedRecord>::convert(record, same);
  // A null tuple means conversion left a Python error set, which is fetched and returned.
  if (tuple == nullptr) return PyErr::fetch();
  // steal takes over the new reference that the converter returned, without adding another.
  return std::optional<Object>(Object::steal(tuple));
}

constexpr char kReadLatestDoc[] =
    "read_latest($self)\n--\n\n"
    "Read the latest written timestamp's record without falling back.";
// Uses the same single-record sink as read; an empty optional becomes None in Python.
PyResult<std::optional<OwnedRecord>> read_latest(PyDataset& d) {
  OneRecordSink sink;
  return sink.finish(d.handle.read_latest_into(sink), as_kvar);
}

constexpr char kReadExistDoc[] =
    "read_exist($self, timestamp)\n--\n\n"
    "Check if index entry exists for a timestamp.\n"
    "\n"
    "Args:\n"
    "    timestamp: Exact signed business timestamp.\n"
    "\n"
    "Returns:\n"
    "    bool: True if an index entry with data exists at the timestamp (filler\n"
    "        and deleted entries do not count), False otherwise.";
// lift turns the engine's Result into either a bool or a raised error.
PyResult<bool> read_exist(PyDataset& d, std::int64_t timestamp) {
  return lift(d.handle.read_exist(timestamp));
}

constexpr char kReadLengthDoc[] =
    "read_length($self, timestamp)\n--\n\n"
    "Read the logical data length for a timestamp.\n"
    "\n"
    "Args:\n"
    "    timestamp: Exact signed business timestamp.\n"
    "\n"
    "Returns:\n"
    "    Optional[int]: Data length if record exists, None if not found, filler, or expired.";
// The length is a u32, so it reaches Python as a non-negative int or None.
PyResult<std::optional<std::uint32_t>> read_length(PyDataset& d, std::int64_t timestamp) {
  return lift(d.handle.read_length(timestamp));
}

// The cursor is built at the call, so an error in building it (a closed
// dataset) is raised here and not by the first step of the iteration.
template <class It>
PyResult<Object> make_iterator(PyDataset& d, std::int64_t start_ts, std::int64_t end_ts) {
  // A closed dataset or another engine failure is returned here as an error, and no iterator
  // object is created.
  Result<QueryCursor> cursor = d.handle.query(start_ts, end_ts);
  if (!cursor) return std::move(cursor).error();
  // The iterator holds the cursor through CursorSlot and keeps its own reference to the dataset's
  // callbacks object, so that object stays alive with the iterator.
  return make_instance(It{.slot = CursorSlot<typename It::Item>(std::move(*cursor)),
                          .callbacks = Object::borrow(d.callbacks.get())});
}

constexpr char kQueryDoc[] =
    "query($self, start_ts, end_ts)\n--\n\n"
    "Query records in [start_ts, end_ts], returns a lazy iterator.\n"
    "\n"
    "Yields (timestamp: int, data: bytes) tuples.\n"
    "Implements Python iterator protocol (__iter__ / __next__).";
// Returns a QueryIterator over [start_ts, end_ts]; records are read only as the iterator advances.
PyResult<Object> query(PyDataset& d, std::int64_t start_ts, std::int64_t end_ts) {
  return make_iterator<PyQueryIterator>(d, start_ts, end_ts);
}

constexpr char kQueryLengthDoc[] =
    "query_length($self, start_ts, end_ts)\n--\n\n"
    "Query data lengths in [start_ts, end_ts], returns a lazy iterator.\n"
    "\n"
    "Yields (timestamp: int, data_len: int) tuples.\n"
    "Implements Python iterator protocol (__iter__ / __next__).";
// Returns a QueryLengthIterator that yields lengths only, not payloads.
PyResult<Object> query_length(PyDataset& d, std::int64_t start_ts, std::int64_t end_ts) {
  return make_iterator<PyQueryLengthIterator>(d, start_ts, end_ts);
}

constexpr char kQueryAllDoc[] =
    "query_all($self, start_ts, end_ts)\n--\n\n"
    "Query and collect all results into a list.\n"
    "\n"
    "Convenience wrapper: equivalent to list(dataset.query(...)).";
// Unlike list(dataset.query(...)), the engine fills the sink in one call, with no cursor stepping
// back through Python.
PyResult<std::vector<OwnedRecord>> query_all(PyDataset& d, std::int64_t start_ts,
                                             std::int64_t end_ts) {
  // The list sink copies each record in the range as the engine delivers it.
  RecordListSink sink;
  return sink.finish(d.handle.query_all_into(start_ts, end_ts, sink), as_kvar);
}

constexpr char kQueryLengthAllDoc[] =
    "query_length_all($self, start_ts, end_ts)\n--\n\n"
    "Query data lengths and collect all results into a list.\n"
    "\n"
    "Convenience wrapper: equivalent to list(dataset.query_length(...)).";
PyResult<std::vector<RecordLength>> query_length_all(PyDataset& d, std::int64_t start_ts,
                                                     std::int64_t end_ts) {
  // The engine returns the whole list of lengths, and lift passes it on or raises.
  return lift(d.handle.query_length_all(start_ts, end_ts));
}

constexpr char kQueryExistDoc[] =
    "query_exist($self, start_ts, end_ts)\n--\n\n"
    "Check existence of index entries in [start_ts, end_ts].\n"
    "\n"
    "Args:\n"
    "    start_ts: Start timestamp (inclusive).\n"
    "    end_ts: End timestamp (inclusive).\n"
    "\n"
    "Returns:\n"
    "    bytes: Bitmap as bytes; bit i corresponds to start_ts + i.";
// The engine builds the bitmap; this method only converts its Result.
PyResult<Bytes> query_exist(PyDataset& d, std::int64_t start_ts, std::int64_t end_ts) {
  return lift(d.handle.query_exist(start_ts, end_ts));
}

constexpr char kFlushDoc[] =
    "flush($self)\n--\n\n"
    "Flush pending data to disk.";
// Unlike the modifying methods, flush is not refused on a read-only dataset and runs no wake
// callbacks.
PyResult<void> flush(PyDataset& d) { return lift(d.handle.flush()); }

constexpr char kInspectDoc[] =
    "inspect($self)\n--\n\n"
    "Inspect dataset configuration and runtime state.\n"
    "\n"
    "Returns:\n"
    "    DataSetInspectResult: Contains `info` (DataSetInfo with config)\n"
    "        and `state` (DataSetState with runtime stats).";
// Takes a fresh inspection from the engine on every call and moves it whole into the result
// object.
PyResult<Object> inspect(const PyDataset& d) {
  Result<DatasetInspect> r = d.handle.inspect();
  if (!r) return std::move(r).error();
  return make_instance(PyDataSetInspectResult{std::move(*r)});
}

// The directory text captured when the Dataset was made, not read from the handle again.
std::string_view data_dir(const PyDataset& d) { return d.data_dir; }
// The per-store id given to make_dataset, as distinct from the engine's identifier below.
std::uint64_t id(const PyDataset& d) { return d.id; }
// Read from the handle on every access.
std::uint64_t identifier(const PyDataset& d) { return d.handle.identifier(); }
// Queried live from the handle, so unlike inspect results it follows writes made after the Dataset
// was created.
std::optional<std::int64_t> latest_timestamp(const PyDataset& d) {
  return d.handle.latest_timestamp();
}

// For example, id 3 gives "Dataset(id=3, dir=" followed by the stored directory text and ")".
std::string repr(const PyDataset& d) {
  return fmt::format("Dataset(id={}, dir={})", d.id, d.data_dir);
}

// Each method pairs a function with its docstring; the binding checks arguments against the
// function's parameter types. The empty entry at the end is the sentinel that ends the table.
PyMethodDef kMethods[] = {
    method<write, kWriteDoc>(),
    method<append, kAppendDoc>(),
    method<write_now, kWriteNowDoc>(),
    method<append_now, kAppendNowDoc>(),
    method<delete_record, kDeleteDoc>(),
    method<read, kReadDoc>(),
    method<read_latest, kReadLatestDoc>(),
    method<read_exist, kReadExistDoc>(),
    method<read_length, kReadLengthDoc>(),
    method<query, kQueryDoc>(),
    method<query_length, kQueryLengthDoc>(),
    method<query_all, kQueryAllDoc>(),
    method<query_length_all, kQueryLengthAllDoc>(),
    method<query_exist, kQueryExistDoc>(),
    method<flush, kFlushDoc>(),
    method<inspect, kInspectDoc>(),
    {},
};

// All getters are read-only. The final empty entry ends the table.
PyGetSetDef kGetters[] = {
    getter<data_dir>("data_dir", "Base directory of this dataset."),
    getter<id>("id", "Internal dataset ID (used for queue operations)."),
    getter<identifier>("identifier", "Store-assigned numeric dataset identifier."),
    getter<latest_timestamp>("latest_timestamp",
                             "Latest successfully written timestamp (None if the dataset is "
                             "empty)."),
    {},
};

// {0, nullptr} is the terminator CPython needs at the end of a PyType_Slot array.
const PyType_Slot kSlots[] = {
    repr_slot<repr>(),
    {0, nullptr},
};

}  // namespace

// Attaches the methods, getters and repr slot defined above.
PyClass PyDataset::py_class = PyClass::of<PyDataset>({
    .name = "Dataset",
    .methods = kMethods,
    .getters = kGetters,
    .slots = kSlots,
});

}  // namespace kelvaran::py
