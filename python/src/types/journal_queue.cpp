/*
 * Binds the built-in journal queue to Python as JournalQueue. Its methods open consumer groups and
 * close the handle. Unlike DatasetQueue, it holds no callbacks object and no drain, and neither of
 * its methods runs inside with_wake_callbacks. open_consumer checks the group configuration before
 * it asks the queue for the group.
 */
#include "types/journal_queue.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "binding/method.h"
#include "binding/slots.h"
#include "engine/convert_engine.h"
#include "types/journal_queue_consumer.h"

namespace kelvaran::py {

PyObject* make_journal_queue(JournalQueue queue) {
  // finish turns a failed make_instance into nullptr with the Python error set.
  return guard_boundary<PyObject*>(
      nullptr, [&] { return detail::finish(make_instance(PyJournalQueue{std::move(queue)})); });
}

namespace {

constexpr char kOpenConsumerDoc[] =
    "open_consumer($self, group_name, running_expired_seconds=900, max_retry_count=3)\n--\n\n"
    "Open or create a journal consumer group.";
PyResult<Object> open_consumer(const PyJournalQueue& q, std::string_view group_name,
                               std::uint64_t running_expired_seconds,
                               std::uint16_t max_retry_count) {
  // A configuration that create refuses is returned before the journal queue is asked to open or
  // create the group.
  Result<ConsumerGroupConfig> config =
      ConsumerGroupConfig::create(running_expired_seconds, max_retry_count);
  if (!config) return std::move(config).error();
  Result<JournalQueueConsumer> consumer = q.queue.open_consumer(group_name, *config);
  if (!consumer) return std::move(consumer).error();
  // The consumer is made from the engine handle alone, with no callbacks object passed along.
  return make_journal_queue_consumer(std::move(*consumer));
}

constexpr char kCloseDoc[] =
    "close($self)\n--\n\n"
    "Close the journal queue handle and unblock waiting polls.";
// The engine's close status is lifted straight into the result.
PyResult<void> close(const PyJournalQueue& q) { return lift(q.queue.close()); }

std::string_view repr(const PyJournalQueue&) { return "JournalQueue()"; }

PyMethodDef kMethods[] = {
    method<open_consumer, kOpenConsumerDoc>(),
    method<close, kCloseDoc>(),
    {},
};

const PyType_Slot kSlots[] = {
    repr_slot<repr>(),
    {0, nullptr},
};

}  // namespace

PyClass PyJournalQueue::py_class = PyClass::of<PyJournalQueue>({
    .name = "JournalQueue",
    .doc = "Python wrapper for the built-in journal queue.",
    .methods = kMethods,
    .slots = kSlots,
});

}  // namespace kelvaran::py
