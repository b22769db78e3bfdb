/*
 * Python functions for tests that make and drive engine datasets without a store, plus hooks into
 * a query iterator's cursor lock. create_dataset and open_dataset turn data_dir, name and type
 * into a path through dataset_dir, get a DatasetHandle from the engine, then install gives it a
 * per-dataset context and wraps it as a Dataset object. share_dataset, close_dataset and
 * close_idle act on the handle an existing Dataset already holds. kFunctions lists every function
 * with its docstring, and dataset_functions hands that table to the module.
 */
#include "datasets.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/method.h"
#include "cache.h"
#include "dataset/dirty_queue.h"
#include "dataset/handle.h"
#include "dataset/options.h"
#include "engine/convert_engine.h"
#include "query/query_iterator.h"
#include "queues.h"
#include "types/dataset.h"
#include "types/dataset_queue_consumer_inspect_result.h"

namespace kelvaran::testhooks {

using namespace py;

namespace {

// Each installed dataset gets a 16 MiB cache (16 << 20 = 16,777,216 bytes).
constexpr std::uint64_t kCacheBytes = 16u << 20;

// What a store attaches to each dataset: here a fresh cache and dirty queue
// per dataset, kept alive by the dataset itself.
PyResult<Object> install(DatasetHandle handle, std::uint64_t identifier, std::uint64_t dataset_id,
                         bool read_only, std::shared_ptr<JournalHook> journal = nullptr) {
  // A read-only dataset gets no dirty queue; the journal hook stays null unless create_dataset
  // passes one.
  DatasetContext context;
  context.journal_hook = std::move(journal);
  context.block_cache = std::make_shared<BlockCache>(kCacheBytes);
  if (!read_only) context.dirty_queue = std::make_shared<DirtyQueue>();
  context.read_only = read_only;
  // The identifier is set before the context is attached; if either step fails the engine error is
  // returned and no Dataset object is made.
  if (auto s = handle.set_identifier(identifier); !s) return std::move(s).error();
  if (auto s = handle.attach_context(std::move(context)); !s) return std::move(s).error();
  return make_dataset(std::move(handle), dataset_id, read_only);
}

// The directory as the OS sees it: a str is encoded as os.fsencode does
// (undecodable bytes come back from their surrogate escapes), bytes are taken
// as they are.
PyResult<Path> dataset_dir(PyObject* data_dir, std::string_view name, std::string_view type) {
  // PyUnicode_FSConverter stores a new bytes reference in `raw`, returning 0 with a Python error
  // set on failure.
  PyObject* raw = nullptr;
  if (PyUnicode_FSConverter(data_dir, &raw) == 0) return PyErr::fetch();
  // Stealing `raw` releases it on return, after its bytes have been copied into the string below.
  Object owned = Object::steal(raw);
  // Name and type are appended as given, giving <data_dir>/<name>/<type>.
  return Path(std::string(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw))) / name / type;
}

// The "signature\n--\n\n" head is CPython's text-signature form, which gives inspect the call
// signature.
constexpr char kCreateDatasetDoc[] =
    "create_dataset(data_dir, name, dataset_type, *, index_continuous=False, "
    "timestamp_units_per_second=0, retention_window=0, enable_journal=False, "
    "data_segment_size=None, initial_data_segment_size=None, index_segment_size=None, "
    "initial_index_segment_size=None, compress_type=None, compress_level=None, identifier=1, "
    "dataset_id=1, journal=None)\n--\n\n"
    "A new dataset at <data_dir>/<name>/<dataset_type>, as a writable store's Dataset;\n"
    "with `journal` (open_journal()) its changes are recorded there.";
PyResult<Object> create_dataset(PyObject* data_dir, std::string_view name,
                                std::string_view dataset_type, bool index_continuous,
                                std::uint64_t timestamp_units_per_second,
                                std::uint64_t retention_window, bool enable_journal,
                                std::optional<std::uint64_t> data_segment_size,
                                std::optional<std::uint64_t> initial_data_segment_size,
                                std::optional<std::uint64_t> index_segment_size,
                                std::optional<std::uint64_t> initial_index_segment_size,
                                std::optional<std::uint8_t> compress_type,
                                std::optional<std::uint8_t> compress_level,
                                std::uint64_t identifier, std::uint64_t dataset_id,
                                std::optional<Shared<TestJournal>> journal) {
  // Only the options the caller gave are set; the rest keep the builder's defaults, and build()
  // returns an error for a combination it rejects.
  DatasetOptionsBuilder b;
  b.index_continuous(index_continuous ? 1 : 0)
      .timestamp_units_per_second(timestamp_units_per_second)
      .retention_window(retention_window)
      .enable_journal(enable_journal);
  if (data_segment_size) b.data_segment_size(*data_segment_size);
  if (initial_data_segment_size) b.initial_data_segment_size(*initial_data_segment_size);
  if (index_segment_size) b.index_segment_size(*index_segment_size);
  if (initial_index_segment_size) b.initial_index_segment_size(*initial_index_segment_size);
  if (compress_type) b.compress_type(*compress_type);
  if (compress_level) b.compress_level(*compress_level);
  Result<DatasetOptions> options = b.build();
  if (!options) return std::move(options).error();
  // The key and the directory both come from the same name and type.
  const DataSetKey key{std::string(name), std::string(dataset_type)};
  PyResult<Path> dir = dataset_dir(data_dir, name, dataset_type);
  if (!dir) return std::move(dir).error();
  Result<DatasetHandle> h = DatasetHandle::create(key, *dir, *options);
  if (!h) return std::move(h).error();
  // Without a journal argument the hook stays null, the same as for open_dataset.
  std::shared_ptr<JournalHook> hook;
  if (journal) hook = (*journal)->journal;
  return install(std::move(*h), identifier, dataset_id, false, std::move(hook));
}

constexpr char kOpenDatasetDoc[] =
    "open_dataset(data_dir, name, dataset_type, *, read_only=False, identifier=1, "
    "dataset_id=1)\n--\n\n"
    "An existing dataset, as the Dataset of a writable or a read-only store.";
PyResult<Object> open_dataset(PyObject* data_dir, std::string_view name,
                              std::string_view dataset_type, bool read_only,
                              std::uint64_t identifier, std::uint64_t dataset_id) {
  const DataSetKey key{std::string(name), std::string(dataset_type)};
  PyResult<Path> dir = dataset_dir(data_dir, name, dataset_type);
  if (!dir) return std::move(dir).error();
  // Unlike create, both open calls take the directory before the key.
  Result<DatasetHandle> h = read_only ? DatasetHandle::open_read_only(*dir, key)
                                      : DatasetHandle::open_writable(*dir, key);
  if (!h) return std::move(h).error();
  return install(std::move(*h), identifier, dataset_id, read_only);
}

constexpr char kShareDatasetDoc[] =
    "share_dataset(dataset, dataset_id)\n--\n\n"
    "A second Dataset object over the same handle, as opening a dataset twice gives.";
// A new Python object over the same handle, with a new dataset_id and the original read_only flag;
// no new context is attached.
PyResult<Object> share_dataset(Shared<PyDataset> dataset, std::uint64_t dataset_id) {
  return make_dataset(dataset->handle, dataset_id, dataset->read_only);
}

constexpr char kCloseDatasetDoc[] =
    "close_dataset(dataset)\n--\n\n"
    "Closes the engine dataset, as Store.close does.";
// lift turns the engine status into a Python result, raising on failure.
PyResult<void> close_dataset(Shared<PyDataset> dataset) { return lift(dataset->handle.close()); }

constexpr char kCloseIdleDoc[] =
    "close_idle(dataset)\n--\n\n"
    "Flushes the dataset and closes its segment files, as the idle-close task does.";
PyResult<void> close_idle(Shared<PyDataset> dataset) { return lift(dataset->handle.close_idle()); }

constexpr char kMakeConsumerInspectDoc[] =
    "make_consumer_inspect(group_name, running_expired_seconds, max_retry_count, processed_ts, "
    "pending)\n--\n\n"
    "A consumer group inspection with `pending` entries: entry i has timestamp\n"
    "processed_ts + 1 + i, start_time 1000 + i, status i % 2 and retry_count i.";
PyResult<Object> make_consumer_inspect(std::string_view group_name,
                                       std::uint16_t running_expired_seconds,
                                       std::uint8_t max_retry_count, std::int64_t processed_ts,
                                       std::uint8_t pending) {
  // The pending list starts empty and is filled below.
  ConsumerGroupSnapshot s{
      .group_name = std::string(group_name),
      .config = {.running_expired_seconds = running_expired_seconds,
                 .max_retry_count = max_retry_count},
      .processed_ts = processed_ts,
      .pending_entries = {},
  };
  // pending is a u8, so at most 255 entries; processed_ts 10 with pending 3 gives timestamps 11,
  // 12, 13, statuses 0, 1, 0 and retry counts 0, 1, 2.
  for (std::uint8_t i = 0; i < pending; ++i) {
    s.pending_entries.push_back({.timestamp = processed_ts + 1 + i,
                                 .start_time = 1000 + i,
                                 .status = static_cast<std::uint8_t>(i % 2),
                                 .retry_count = i});
  }
  return make_instance(PyDatasetQueueConsumerInspectResult{std::move(s)});
}

// The cursor slot of a QueryIterator, or the TypeError. (QueryLengthIterator
// has the same slot, but its class is not one this module can adopt.)
template <class Visit>
PyResult<void> with_cursor_slot(PyObject* iterator, Visit visit) {
  // downcast gives null for an object of any other class, and the error it leaves is fetched and
  // returned.
  PyQueryIterator* it = downcast<PyQueryIterator>(iterator);
  if (it == nullptr) return PyErr::fetch();
  // The visitor runs before this returns, so anything it captures by reference is filled by then.
  visit(it->slot);
  return {};
}

constexpr char kFaultInIteratorDoc[] =
    "fault_in_iterator(iterator)\n--\n\n"
    "Raises an internal fault while holding the iterator's cursor lock.";
PyResult<void> fault_in_iterator(PyObject* iterator) {
  return with_cursor_slot(iterator, [](auto& slot) {
    // The fault is raised inside slot.with, so it escapes while the cursor lock is held; a test
    // can then check the lock is released and the fault reported.
    slot.with([](auto&) { internal_fault("fault while the cursor is held"); });
  });
}

constexpr char kReenterIteratorDoc[] =
    "reenter_iterator(iterator)\n--\n\n"
    "Takes the iterator's cursor lock a second time while holding it.";
PyResult<void> reenter_iterator(PyObject* iterator) {
  // The inner with runs while the outer one still holds the cursor lock.
  return with_cursor_slot(
      iterator, [](auto& slot) { slot.with([&slot](auto&) { slot.with([](auto&) {}); }); });
}

constexpr char kItemsServedAheadDoc[] =
    "items_served_ahead(iterator)\n--\n\n"
    "How many items the iterator holds that its cursor served ahead and it has not\n"
    "handed out yet.";
PyResult<std::uint64_t> items_served_ahead(PyObject* iterator) {
  std::uint64_t pending = 0;
  PyResult<void> r = with_cursor_slot(iterator, [&pending](auto& slot) {
    // Items not yet handed out are those from index `next` to the end: 5 items with next at 2 give
    // 3.
    slot.with([&pending](auto& state) { pending = state.ahead.items.size() - state.ahead.next; });
  });
  if (!r) return std::move(r).error();
  return pending;
}

// Each method<> entry pairs a function with its docstring; the closing {} is the empty entry that
// marks the end of a PyMethodDef table.
PyMethodDef kFunctions[] = {
    method<fault_in_iterator, kFaultInIteratorDoc>(),
    method<reenter_iterator, kReenterIteratorDoc>(),
    method<items_served_ahead, kItemsServedAheadDoc>(),
    method<create_dataset, kCreateDatasetDoc>(),
    method<open_dataset, kOpenDatasetDoc>(),
    method<share_dataset, kShareDatasetDoc>(),
    method<close_dataset, kCloseDatasetDoc>(),
    method<close_idle, kCloseIdleDoc>(),
    method<make_consumer_inspect, kMakeConsumerInspectDoc>(),
    {},
};

}  // namespace

// The table is a namespace-scope array, so the pointer stays valid for the life of the process.
PyMethodDef* dataset_functions() { return kFunctions; }

}  // namespace kelvaran::testhooks
