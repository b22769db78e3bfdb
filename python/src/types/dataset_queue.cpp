/*
 * Binds a dataset's open queue to Python as DatasetQueue. make_dataset_queue pairs the engine
 * handle with the callbacks object of the queue's dataset. Each method then makes one engine call
 * on the shared handle. push, close and drop_consumer run that call inside with_wake_callbacks, so
 * wake callbacks they signal run after the call and before the method returns. open_consumer
 * checks the group configuration before it asks the queue for the group. It passes the same
 * callbacks object on to the consumer it makes, so any callback registered through that consumer
 * is noted on the dataset's single callbacks object.
 */
#include "types/dataset_queue.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/method.h"
#include "binding/slots.h"
#include "engine/convert_engine.h"
#include "types/dataset_callbacks.h"
#include "types/dataset_queue_consumer.h"

namespace kelvaran::py {

PyObject* make_dataset_queue(DatasetQueue queue) {
  // The callbacks object is fetched before the instance is built. If fetching fails, finish turns
  // the error into nullptr with the Python error set, and the queue handle is released when this
  // argument goes out of scope.
  return guard_boundary<PyObject*>(nullptr, [&] {
    PyResult<Object> callbacks = dataset_callbacks(queue.dataset());
    if (!callbacks) return detail::finish(std::move(callbacks));
    // The empty braces build the drain member. It is declared first, so it is destroyed after the
    // queue handle, which may hold the last share of its groups' callbacks.
    return detail::finish(
        make_instance(PyDatasetQueue{{}, std::move(queue), std::move(*callbacks)}));
  });
}

namespace {

constexpr char kPushDoc[] =
    "push($self, data)\n--\n\n"
    "Push data into the queue.\n"
    "\n"
    "The record is written at the dataset's latest timestamp plus one, and all\n"
    "waiting consumers of every consumer group are notified.\n"
    "\n"
    "Args:\n"
    "    data: Payload bytes.\n"
    "\n"
    "Returns the assigned timestamp.";
PyResult<std::int64_t> push(const PyDatasetQueue& q, const ByteData& data) {
  // The engine's timestamp result is lifted into a PyResult inside with_wake_callbacks. The
  // callbacks this push signals therefore run only after the engine call has returned.
  return with_wake_callbacks([&] { return lift(q.queue.push(data.bytes())); });
}

constexpr char kOpenConsumerDoc[] =
    "open_consumer($self, group_name, running_expired_seconds=900, max_retry_count=3)\n--\n\n"
    "Open or create a consumer group and return a consumer handle.\n"
    "\n"
    "Consumers of one group share their progress through the group's 4 KB\n"
    "memory-mapped state file: the first call for a group creates the state\n"
    "file, later calls open the existing file.\n"
    "\n"
    "Args:\n"
    "    group_name: Group name, 1 to 255 characters of [0-9A-Za-z_-].\n"
    "    running_expired_seconds: Seconds after which a delivered record that was\n"
    "        not acknowledged is delivered again (0 = never; at most 65535).\n"
    "    max_retry_count: Redeliveries of one record before it is given up\n"
    "        (0 = no limit; at most 255).";
PyResult<Object> open_consumer(const PyDatasetQueue& q, std::string_view group_name,
                               std::uint64_t running_expired_seconds,
                               std::uint16_t max_retry_count) {
  // A configuration that create refuses is returned as its error before the queue is touched. In
  // that case no group is opened and no state file is created.
  Result<ConsumerGroupConfig> config =
      ConsumerGroupConfig::create(running_expired_seconds, max_retry_count);
  if (!config) return std::move(config).error();
  Result<DatasetQueueConsumer> consumer = q.queue.open_consumer(group_name, *config);
  if (!consumer) return std::move(consumer).error();
  // The consumer gets the queue's callbacks object, not a new lookup. Its poll_callback
  // registrations are then noted where every object holding this dataset visits them.
  return make_dataset_queue_consumer(std::move(*consumer), q.callbacks);
}

constexpr char kGroupNamesDoc[] =
    "get_consumer_group_names($self)\n--\n\n"
    "Return current consumer group names.\n"
    "\n"
    "Lists the entries of the queue's state file directory, sorted, without\n"
    "opening or validating the state files.";
PyResult<std::vector<std::string>> get_consumer_group_names(const PyDatasetQueue& q) {
  // This call only lists names, so it signals no wake callbacks and needs no with_wake_callbacks
  // wrapper.
  return lift(q.queue.get_consumer_group_names());
}

constexpr char kCloseDoc[] =
    "close($self)\n--\n\n"
    "Close the queue and all associated consumers.\n"
    "\n"
    "All pending records are synced, consumer state files are flushed, and\n"
    "waiting polls are unblocked with KvarQueueClosedError.";
PyResult<void> close(const PyDatasetQueue& q) {
  // Closing can release or signal group callbacks, so it runs inside with_wake_callbacks.
  return with_wake_callbacks([&] { return lift(q.queue.close()); });
}

constexpr char kDropConsumerDoc[] =
    "drop_consumer($self, group_name)\n--\n\n"
    "Drop (close and remove) a consumer group.\n"
    "\n"
    "The group's state file is synced and deleted; a later open_consumer with\n"
    "the same name creates a fresh group.";
PyResult<void> drop_consumer(const PyDatasetQueue& q, std::string_view group_name) {
  // Dropping a group can end its callback slot, so this call is wrapped like close.
  return with_wake_callbacks([&] { return lift(q.queue.drop_consumer(group_name)); });
}

// The repr is fixed text and shows nothing of the queue's state.
std::string_view repr(const PyDatasetQueue&) { return "DatasetQueue()"; }

// The empty entry ends the table, as CPython requires.
PyMethodDef kMethods[] = {
    method<push, kPushDoc>(),
    method<open_consumer, kOpenConsumerDoc>(),
    method<get_consumer_group_names, kGroupNamesDoc>(),
    method<close, kCloseDoc>(),
    method<drop_consumer, kDropConsumerDoc>(),
    {},
};

const PyType_Slot kSlots[] = {
    repr_slot<repr>(),
    {0, nullptr},
};

}  // namespace

PyClass PyDatasetQueue::py_class = PyClass::of<PyDatasetQueue>({
    .name = "DatasetQueue",
    .doc = "Python wrapper for DatasetQueue.\n\n"
           "Maintains an open queue on a dataset, allowing push and consumer\n"
           "group operations.",
    .methods = kMethods,
    .slots = kSlots,
});

}  // namespace kelvaran::py
