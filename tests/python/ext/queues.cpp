/*
 * Gives tests engine queues and a journal without a Store: each hook converts its argument, calls
 * the engine, and turns a failed Result into the hook's error before wrapping the value in a
 * kelvaran Python class. open_journal yields a TestJournal, which open_journal_queue and
 * flush_journal then take. release_on_thread drops a consumer's engine handle away from the
 * interpreter's thread.
 */
#include "queues.h"

#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "binding/method.h"
#include "engine/convert_engine.h"
#include "types/dataset.h"
#include "types/dataset_queue.h"
#include "types/journal_queue.h"
#include "types/journal_queue_consumer.h"

namespace kelvaran::testhooks {

using namespace py;

namespace {

// Segments may grow to 1 << 20 = 1048576 bytes and start at 4096.
constexpr JournalLogOptions kJournalOptions{.max_segment_size = 1 << 20,
                                            .initial_segment_size = 4096,
                                            .compress_level = 3,
                                            .compress_type = 0};

PyResult<Path> fs_path(PyObject* dir) {
  PyObject* raw = nullptr;
  // PyUnicode_FSConverter accepts str, bytes or an os.PathLike, stores a new bytes reference in
  // raw and returns 0 with the exception set on failure; owned releases that reference after the
  // bytes are copied into the Path.
  if (PyUnicode_FSConverter(dir, &raw) == 0) return PyErr::fetch();
  Object owned = Object::steal(raw);
  return Path(std::string(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw)));
}

// A factory's new reference (or its pending error) as a hook result.
PyResult<Object> from_factory(PyObject* made) {
  if (made == nullptr) return PyErr::fetch();
  return Object::steal(made);
}

constexpr char kOpenDatasetQueueDoc[] =
    "open_dataset_queue(dataset)\n--\n\n"
    "The dataset's queue, opened as Store.open_queue opens it.";
PyResult<Object> open_dataset_queue(Shared<PyDataset> dataset) {
  Result<DatasetQueue> queue = dataset->handle.open_queue();
  if (!queue) return std::move(queue).error();
  return from_factory(make_dataset_queue(std::move(*queue)));
}

constexpr char kOpenJournalDoc[] =
    "open_journal(data_dir)\n--\n\n"
    "A writable journal under <data_dir>/.journal, as a store opens it.";
PyResult<Object> open_journal(PyObject* data_dir) {
  PyResult<Path> dir = fs_path(data_dir);
  if (!dir) return std::move(dir).error();
  Result<std::shared_ptr<Journal>> journal = Journal::open(*dir, true, kJournalOptions);
  if (!journal) return std::move(journal).error();
  return make_instance(TestJournal{std::move(*journal)});
}

constexpr char kOpenJournalQueueDoc[] =
    "open_journal_queue(journal)\n--\n\n"
    "The journal's queue, as Store.open_journal_queue gives it.";
PyResult<Object> open_journal_queue(Shared<TestJournal> journal) {
  Result<JournalQueue> queue = journal->journal->open_queue();
  if (!queue) return std::move(queue).error();
  return from_factory(make_journal_queue(std::move(*queue)));
}

constexpr char kFlushJournalDoc[] =
    "flush_journal(journal)\n--\n\n"
    "Flushes the journal's log and its queue's group states.";
PyResult<void> flush_journal(Shared<TestJournal> journal) {
  return lift(journal->journal->flush());
}

constexpr char kReleaseOnThreadDoc[] =
    "release_on_thread(consumer)\n--\n\n"
    "Moves the engine handle out of a JournalQueueConsumer and destroys it on a\n"
    "new native thread that never holds the interpreter lock, joined before\n"
    "returning (without releasing the lock). The object must not be used again.";
PyResult<void> release_on_thread(PyObject* consumer) {
  PyJournalQueueConsumer* value = downcast<PyJournalQueueConsumer>(consumer);
  if (value == nullptr) return PyErr::fetch();
  // The capture moves the handle out of the Python object right here, leaving value->consumer
  // moved-from, which is why the object must not be used again; the local in the body makes the
  // engine destructor run on the new thread.
  std::thread([handle = std::move(value->consumer)]() mutable {
    JournalQueueConsumer gone = std::move(handle);
  }).join();
  return {};
}

PyMethodDef kFunctions[] = {
    method<open_dataset_queue, kOpenDatasetQueueDoc>(), method<open_journal, kOpenJournalDoc>(),
    method<open_journal_queue, kOpenJournalQueueDoc>(), method<flush_journal, kFlushJournalDoc>(),
    method<release_on_thread, kReleaseOnThreadDoc>(),   {},
};

}  // namespace

// No constructor is given, so Journal objects come only from open_journal.
PyClass TestJournal::py_class = PyClass::of<TestJournal>({.name = "Journal"});

PyMethodDef* queue_functions() { return kFunctions; }

}  // namespace kelvaran::testhooks
