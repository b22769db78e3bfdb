/*
 * Implements the Python Store class on top of the engine store. open_store wraps an engine store
 * in an open PyStore, and every dataset the engine returns goes through hand_out, which records it
 * in the datasets map under a fresh per-store id. close_steps and the destructor walk that map
 * before they release the engine store. The dataset openers and the journal, listing, inspection
 * and background methods first ask engine() for the store pointer, so a closed store answers
 * "Store is closed". They then forward the call and turn the engine Result into a Python result.
 * Methods that can wake journal consumers take the exclusive borrow and end it before those
 * callbacks run.
 */
#include "types/store.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "binding/method.h"
#include "engine/convert_engine.h"
#include "types/data_set_inspect_result.h"
#include "types/dataset.h"
#include "types/dataset_callbacks.h"
#include "types/dataset_queue.h"
#include "types/journal_queue.h"
#include "types/store_config.h"
#include "types/wake_callback.h"

namespace kelvaran::py {

// The engine store is moved out first, so the member is already null while the datasets are
// flushed and dropped; a closed store has an empty map, so the early return skips nothing. Handles
// are flushed but not closed, and the map is cleared before the engine store is released.
PyStore::~PyStore() {
  std::unique_ptr<Store> engine = std::move(store);
  if (!engine) return;
  for (auto& [id, tracked] : datasets) (void)tracked.handle.flush();
  datasets.clear();
  engine.reset();
}

// Reports each tracked dataset's callbacks object to the cycle collector; Py_VISIT returns early
// with any nonzero result from visit. The handles are not Python objects and are not visited.
int PyStore::traverse(visitproc visit, void* arg) const {
  for (const auto& [id, tracked] : datasets) Py_VISIT(tracked.callbacks.get());
  return 0;
}

namespace {

// A journal record as Python sees it: (sequence, encoded record).
using PyJournalRecord = std::tuple<std::int64_t, Bytes>;

// Takes the entry by value so its data can be moved into the tuple.
PyJournalRecord to_record(JournalEntry e) { return {e.sequence, std::move(e.data)}; }

// Engine delays as whole milliseconds, truncated.
std::uint64_t to_millis(std::chrono::nanoseconds d) {
  // Zero and negative delays give 0; otherwise the division truncates, so 1'999'999 ns gives 1 and
  // 2'000'000 ns gives 2.
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

// The engine store of an open Store; "Store is closed" otherwise.
PyResult<Store*> engine(const PyStore& s) {
  // Every method that needs the engine calls this first; the pointer stays owned by the PyStore.
  if (!s.store) return runtime_error("Store is closed");
  return s.store.get();
}

// Tracks `handle` under the next id and wraps it in a new Dataset object.
PyResult<Object> hand_out(PyStore& s, DatasetHandle handle) {
  // The callbacks object is made before any id is taken, so if it fails the map and next_id are
  // untouched.
  PyResult<Object> callbacks = dataset_callbacks(handle);
  if (!callbacks) return std::move(callbacks).error();
  // With next_id 5 this dataset gets id 5 and the next one 6; the entry is in place before
  // make_dataset runs.
  const std::uint64_t id = s.next_id++;
  s.datasets.emplace(id, PyStore::Tracked{handle, std::move(*callbacks)});
  PyResult<Object> made = make_dataset(std::move(handle), id, s.store->read_only());
  if (!made) {
    // Without its object nothing could reach the entry or use the id: both
    // are given back (the id unless the failed allocation's own Python code
    // handed out another meanwhile), so the next dataset gets this one.
    s.datasets.erase(id);
    // With id 5, next_id goes back from 6 to 5; if Python code ran meanwhile and took 6, next_id
    // is 7 and stays.
    if (s.next_id == id + 1) s.next_id = id;
  }
  return made;
}

// An engine failure is passed on as the Python error without touching the map or next_id.
PyResult<Object> hand_out(PyStore& s, Result<DatasetHandle> r) {
  if (!r) return std::move(r).error();
  return hand_out(s, std::move(*r));
}

// A queue factory's new reference as a method result.
PyResult<Object> made(PyObject* o) {
  // A null return means the factory set a Python error, which is fetched into the result;
  // otherwise the returned Object owns the factory's new reference.
  if (o == nullptr) return PyErr::fetch();
  return Object::steal(o);
}

// Flushes and closes every tracked dataset (failures discarded), forgets
// them, then releases the engine store.
PyResult<void> close_steps(PyStore& s) {
  // Each handle is flushed before it is closed; an error from either is ignored, so the remaining
  // datasets are still handled.
  for (auto& [id, tracked] : s.datasets) {
    (void)tracked.handle.flush();
    (void)tracked.handle.close();
  }
  s.datasets.clear();
  std::unique_ptr<Store> engine = std::move(s.store);
  // A second close, or closing a store made by Store(), raises here after the map has already been
  // emptied.
  if (!engine) return runtime_error("Store is already closed");
  engine.reset();
  return {};
}

constexpr char kClassDoc[] = "Store()\n--\n\n";

// Store() gives a closed store: a null engine pointer, an empty map and next_id 1.
PyResult<PyStore> construct() { return PyStore{}; }

constexpr char kOpenDoc[] =
    "open($cls, data_dir, config=None)\n--\n\n"
    "Open or create a store at `data_dir`.\n"
    "\n"
    "Directories are created automatically if they don't exist.";
PyResult<Object> open_store(ClassArg<PyStore>, std::string_view data_dir,
                            std::optional<Shared<PyStoreConfig>> config) {
  // The operating system would read the path only up to the first NUL, so
  // such a path would name another directory than the one given.
  if (data_dir.find('\0') != std::string_view::npos) return value_error("embedded null byte");
  // With config None the engine store gets the builder's defaults; otherwise it gets the engine
  // settings held by the given StoreConfig object.
  const StoreConfig engine_config = config ? (*config)->config : StoreConfigBuilder().build();
  Result<std::unique_ptr<Store>> opened = Store::open(Path(std::string(data_dir)), engine_config);
  // If the engine cannot open the directory, the error is raised and no Store object is made.
  if (!opened) return std::move(opened).error();
  return make_instance(PyStore(std::move(*opened)));
}

constexpr char kEnterDoc[] =
    "__enter__($self)\n--\n\n"
    "Context manager entry.";
// Returns the same Python object with a new reference, so `with Store.open(...) as s` binds s to
// the store itself.
Object enter_context(Unborrowed<PyStore> self) { return Object::borrow(self.self); }

constexpr char kExitDoc[] =
    "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
    "Context manager exit: calls `close()`.";
// The exception arguments are ignored; exiting a store that is already closed raises just as
// close() does.
PyResult<void> exit_context(PyStore& s, PyObject*, PyObject*, PyObject*) { return close_steps(s); }

constexpr char kCloseDoc[] =
    "close($self)\n--\n\n"
    "Close the store completely.\n"
    "\n"
    "Closes all tracked datasets (release mmap handles) then drops the store.";
PyResult<void> close_store(PyStore& s) { return close_steps(s); }

constexpr char kCreateDatasetDoc[] =
    "create_dataset($self, name, dataset_type, *, data_segment_size=None, "
    "index_segment_size=None, compress_level=None, index_continuous=False, "
    "initial_data_segment_size=None, initial_index_segment_size=None, "
    "timestamp_units_per_second=0, enable_journal=False)\n--\n\n"
    "Create a new dataset.\n"
    "\n"
    "Only `name` and `dataset_type` are required. All other parameters\n"
    "inherit from StoreConfig defaults unless overridden.\n"
    "\n"
    "Returns a Dataset object for read/write operations.";
PyResult<Object> create_dataset(Exclusive<PyStore> self, std::string_view name,
                                std::string_view dataset_type,
                                std::optional<std::uint64_t> data_segment_size,
                                std::optional<std::uint64_t> index_segment_size,
                                std::optional<std::uint8_t> compress_level, bool index_continuous,
                                std::optional<std::uint64_t> initial_data_segment_size,
                                std::optional<std::uint64_t> initial_index_segment_size,
                                std::uint64_t timestamp_units_per_second, bool enable_journal) {
  PyStore& s = self.value;
  PyResult<Store*> store = engine(s);
  if (!store) return std::move(store).error();
  // Store-wide defaults come first: segment sizes and compression come from the store's config,
  // while retention window, timestamp units, index continuity and journaling start at zero or
  // false.
  const StoreConfig& c = (*store)->config();
  DatasetOptionsBuilder b;
  b.data_segment_size(c.data_segment_size)
      .index_segment_size(c.index_segment_size)
      .initial_data_segment_size(c.initial_data_segment_size)
      .initial_index_segment_size(c.initial_index_segment_size)
      .compress_level(c.compress_level)
      .compress_type(c.compress_type)
      .retention_window(0)
      .timestamp_units_per_second(0)
      .index_continuous(0)
      .enable_journal(false);
  // An optional argument replaces its default only when given: with a store data_segment_size of
  // 67108864 and data_segment_size=1048576 the dataset gets 1048576, while index_segment_size=None
  // keeps the store's value.
  if (data_segment_size) b.data_segment_size(*data_segment_size);
  if (index_segment_size) b.index_segment_size(*index_segment_size);
  if (compress_level) b.compress_level(*compress_level);
  // index_continuous, timestamp_units_per_second and enable_journal are always set from the
  // arguments, whose Python defaults match the zeros above.
  b.index_continuous(index_continuous ? 1 : 0);
  if (initial_data_segment_size) b.initial_data_segment_size(*initial_data_segment_size);
  if (initial_index_segment_size) b.initial_index_segment_size(*initial_index_segment_size);
  b.timestamp_units_per_second(timestamp_units_per_second);
  b.enable_journal(enable_journal);
  // A journaled store records the creation, which wakes journal consumers;
  // their callbacks run once the new dataset is handed out and the borrow
  // has ended, so a thread they wake may use this store object.
  return with_wake_callbacks(
      [&] { return hand_out(s, (*store)->create_dataset(name, dataset_type, b)); },
      [&] { self.end_borrow(); });
}

constexpr char kOpenDatasetDoc[] =
    "open_dataset($self, name, dataset_type)\n--\n\n"
    "Open an existing dataset.\n"
    "\n"
    "Returns a Dataset object for read/write operations.";
// Each successful open adds a new tracked entry, even for a dataset already handed out.
PyResult<Object> open_dataset(PyStore& s, std::string_view name, std::string_view dataset_type) {
  PyResult<Store*> store = engine(s);
  if (!store) return std::move(store).error();
  return hand_out(s, (*store)->open_dataset(name, dataset_type));
}

constexpr char kOpenByIdentifierDoc[] =
    "open_dataset_by_identifier($self, identifier)\n--\n\n"
    "Open an existing dataset by its Store-assigned numeric identifier.";
// The identifier is the engine's persistent one, not the per-store id that hand_out assigns.
PyResult<Object> open_dataset_by_identifier(PyStore& s, std::uint64_t identifier) {
  PyResult<Store*> store = engine(s);
  if (!store) return std::move(store).error();
  return hand_out(s, (*store)->open_dataset_by_identifier(identifier));
}

constexpr char kOpenQueueDoc[] =
    "open_queue($self, dataset_id)\n--\n\n"
    "Open the queue subsystem for a dataset.\n"
    "\n"
    "Args:\n"
    "    dataset_id: The ID of the dataset (returned by `open_dataset().id`).\n"
    "\n"
    "Returns a DatasetQueue that supports push and consumer group operations.\n"
    "\n"
    "Raises:\n"
    "    KvarQueueAlreadyOpenError: Queue is already open for this dataset.";
// Only handles this object tracks can be found, so the key is the per-store id from hand_out, not
// the persistent identifier.
PyResult<Object> open_queue(PyStore& s, std::uint64_t dataset_id) {
  // No closed check: a closed store tracks nothing, so every id is unknown.
  auto it = s.datasets.find(dataset_id);
  if (it == s.datasets.end())
    return value_error(fmt::format("dataset_id {} not found", dataset_id));
  Result<DatasetQueue> queue = it->second.handle.open_queue();
  if (!queue) return std::move(queue).error();
  return made(make_dataset_queue(std::move(*queue)));
}

constexpr char kLatestSequenceDoc[] =
    "journal_latest_sequence($self)\n--\n\n"
    "Return the latest journal sequence, or None when journal is empty.";
PyResult<std::optional<std::int64_t>> journal_latest_sequence(const PyStore& s) {
  PyResult<Store*> store = engine(s);
  if (!store) return std::move(store).error();
  return lift((*store)->journal_latest_sequence());
}

constexpr char kJournalReadDoc[] =
    "journal_read($self, sequence)\n--\n\n"
    "Read one encoded journal record by sequence.";
PyResult<std::optional<PyJournalRecord>> journal_read(const PyStore& s, std::int64_t sequence) {
  PyResult<Store*> store = engine(s);
  if (!store) return std::move(store).error();
  Result<std::optional<JournalEntry>> r = (*store)->journal_read(sequence);
  if (!r) return std::move(r).error();
  // A sequence with no record is returned as None, not raised as an error.
  if (!r->has_value()) return std::optional<PyJournalRecord>();
  return std::optional<PyJournalRecord>(to_record(std::move(**r)));
}

constexpr char kJournalQueryDoc[] =
    "journal_query($self, start_sequence, end_sequence)\n--\n\n"
    "Query encoded journal records by inclusive sequence range.";
PyResult<std::vector<PyJournalRecord>> journal_query(const PyStore& s, std::int64_t start_sequence,
                                                     std::int64_t end_sequence) {
  PyResult<Store*> store = engine(s);
  if (!store) return std::move(store).error();
  // The range is passed through unchanged; the engine decides what an empty or reversed range
  // yields.
  Result<std::vector<JournalEntry>> r = (*store)->journal_query(start_sequence, end_sequence);
  if (!r) return std::move(r).error();
  std::vector<PyJournalRecord> out;
  // The output is reserved once, and each entry's data is moved into its tuple.
  out.reserve(r->size());
  for (JournalEntry& e : *r) out.push_back(to_record(std::move(e)));
  return out;
}

constexpr char kOpenJournalQueueDoc[] =
    "open_journal_queue($self)\n--\n\n"
    "Open the built-in journal queue.";
PyResult<Object> open_journal_queue(PyStore& s) {
  PyResult<Store*> store = engine(s);
  if (!store) return std::move(store).error();
  Result<JournalQueue> queue = (*store)->open_journal_queue();
  if (!queue) return std::move(queue).error();
  // make_journal_queue returns a new reference or nullptr with an error set, and made() turns
  // either into the method result.
  return made(make_journal_queue(std::move(*queue)));
}

constexpr char kDropDatasetDoc[] =
    "drop_dataset($self, name, dataset_type)\n--\n\n"
    "Delete an entire dataset.\n"
    "\n"
    "WARNING: Irreversible. All data is permanently deleted.";
PyResult<void> drop_dataset(Exclusive<PyStore> self, std::string_view name,
                            std::string_view dataset_type) {
  // The dropped dataset's tracked entries stay in the map until close or deallocation; callbacks
  // woken by the drop run only after the exclusive borrow ends.
  PyResult<Store*> store = engine(self.value);
  if (!store) return std::move(store).error();
  return with_wake_callbacks([&] { return lift((*store)->drop_dataset(name, dataset_type)); },
                             [&] { self.end_borrow(); });
}

constexpr char kTickDoc[] =
    "tick_background_tasks($self)\n--\n\n"
    "Execute one tick of background tasks synchronously.\n"
    "\n"
    "Checks if flush, idle-close, cache eviction, or retention reclaim are\n"
    "due and runs them immediately.  Returns `(executed, next_delay_ms)`.\n"
    "\n"
    "Can be called regardless of whether the background thread is enabled.\n"
    "When `enable_background_thread=False`, call this periodically to drive\n"
    "background logic (e.g. in an event loop).";
PyResult<std::tuple<std::uint64_t, std::uint64_t>> tick_background_tasks(const PyStore& s) {
  PyResult<Store*> store = engine(s);
  if (!store) return std::move(store).error();
  Result<TickResult> r = (*store)->tick_background_tasks();
  if (!r) return std::move(r).error();
  // tasks_run comes first; the delay is truncated to whole milliseconds by to_millis.
  return std::tuple<std::uint64_t, std::uint64_t>(r->tasks_run, to_millis(r->next_delay));
}

constexpr char kNextDelayDoc[] =
    "next_background_delay($self)\n--\n\n"
    "Return the delay in milliseconds until the next background task is due.\n"
    "\n"
    "This executes no task; it only reads a snapshot of the executor state.\n"
    "Useful for scheduling the next `tick_background_tasks()` call.";
PyResult<std::uint64_t> next_background_delay(const PyStore& s) {
  PyResult<Store*> store = engine(s);
  if (!store) return std::move(store).error();
  Result<std::chrono::nanoseconds> r = (*store)->next_background_delay();
  if (!r) return std::move(r).error();
  return to_millis(*r);
}

constexpr char kNamesDoc[] =
    "get_dataset_names($self)\n--\n\n"
    "Get all unique dataset names in the store.";
PyResult<std::vector<std::string>> get_dataset_names(const PyStore& s) {
  PyResult<Store*> store = engine(s);
  if (!store) return std::move(store).error();
  return lift((*store)->get_dataset_names());
}

constexpr char kTypesDoc[] =
    "get_dataset_types($self, name)\n--\n\n"
    "Get all dataset types for a given name.";
PyResult<std::vector<std::string>> get_dataset_types(const PyStore& s, std::string_view name) {
  PyResult<Store*> store = engine(s);
  if (!store) return std::move(store).error();
  return lift((*store)->get_dataset_types(name));
}

constexpr char kInspectDoc[] =
    "inspect_dataset($self, name, dataset_type)\n--\n\n"
    "Get detailed info and state of a dataset.\n"
    "\n"
    "Returns a DataSetInspectResult containing immutable config (DataSetInfo)\n"
    "and mutable state (DataSetState).";
PyResult<Object> inspect_dataset(const PyStore& s, std::string_view name,
                                 std::string_view dataset_type) {
  PyResult<Store*> store = engine(s);
  if (!store) return std::move(store).error();
  Result<DatasetInspect> r = (*store)->inspect_dataset(name, dataset_type);
  if (!r) return std::move(r).error();
  // The engine's inspect result is moved into a new DataSetInspectResult object.
  return make_instance(PyDataSetInspectResult{std::move(*r)});
}

// The method table ends in the empty sentinel entry that the Python C API requires; open is bound
// as a class method through its ClassArg parameter.
PyMethodDef kMethods[] = {
    method<open_store, kOpenDoc>(),
    method<enter_context, kEnterDoc>(),
    method<exit_context, kExitDoc>(),
    method<close_store, kCloseDoc>(),
    method<create_dataset, kCreateDatasetDoc>(),
    method<open_dataset, kOpenDatasetDoc>(),
    method<open_dataset_by_identifier, kOpenByIdentifierDoc>(),
    method<open_queue, kOpenQueueDoc>(),
    method<journal_latest_sequence, kLatestSequenceDoc>(),
    method<journal_read, kJournalReadDoc>(),
    method<journal_query, kJournalQueryDoc>(),
    method<open_journal_queue, kOpenJournalQueueDoc>(),
    method<drop_dataset, kDropDatasetDoc>(),
    method<tick_background_tasks, kTickDoc>(),
    method<next_background_delay, kNextDelayDoc>(),
    method<get_dataset_names, kNamesDoc>(),
    method<get_dataset_types, kTypesDoc>(),
    method<inspect_dataset, kInspectDoc>(),
    {},
};

}  // namespace

// The constructor is construct, so a plain Store() is always closed and only Store.open yields a
// working store.
PyClass PyStore::py_class = PyClass::of<PyStore>({
    .name = "Store",
    .doc = kClassDoc,
    .methods = kMethods,
    .constructor = constructor<construct, kClassDoc>(),
});

}  // namespace kelvaran::py
