/*
 * Binds one consumer handle of a dataset queue's group to Python as DatasetQueueConsumer. poll
 * waits through poll_interruptible and hands the outcome to delivered. ack and flush pass straight
 * through to the handle. inspect copies the engine's inspection into a snapshot owned by a new
 * result object. poll_callback is the one method that changes what the cycle collector sees: it
 * reserves room on the dataset's callbacks object, registers the wrapped callable in the engine,
 * and then notes that registration so the callbacks object can visit it. close and poll_callback
 * run inside with_wake_callbacks.
 */
#include "types/dataset_queue_consumer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/method.h"
#include "binding/slots.h"
#include "engine/convert_engine.h"
#include "types/dataset_callbacks.h"
#include "types/dataset_queue_consumer_inspect_result.h"
#include "types/queue_poll.h"

namespace kelvaran::py {

PyResult<Object> make_dataset_queue_consumer(DatasetQueueConsumer consumer,
                                             const Object& callbacks) {
  // The new object takes its own reference to the queue's callbacks object. That object therefore
  // stays alive after the DatasetQueue object is released.
  return make_instance(
      PyDatasetQueueConsumer{{}, std::move(consumer), Object::borrow(callbacks.get())});
}

namespace {

using Consumer = PyDatasetQueueConsumer;

constexpr char kPollDoc[] =
    "poll($self, timeout_ms)\n--\n\n"
    "Poll for the next record.\n"
    "\n"
    "Returns the next unacked record as (timestamp, data), or None if the\n"
    "timeout expires with no data. Other Python threads run while the poll\n"
    "waits.\n"
    "\n"
    "Args:\n"
    "    timeout_ms: Maximum wait in milliseconds; 0 for a non-blocking poll that\n"
    "        returns at once.\n"
    "\n"
    "Raises:\n"
    "    KvarQueueClosedError: Queue has been closed.";
PyResult<Object> poll(const Consumer& c, std::uint64_t timeout_ms) {
  // The lambda tells delivered how to read a delivered record's timestamp.
  return delivered(c.consumer, poll_interruptible(c.consumer, timeout_ms),
                   [](const Record& r) { return r.timestamp; });
}

constexpr char kAckDoc[] =
    "ack($self, timestamp)\n--\n\n"
    "Acknowledge a previously polled record.\n"
    "\n"
    "Removes the pending entry and advances the consumer's processed timestamp.\n"
    "Call it only after a record returned by poll() was processed successfully.";
PyResult<void> ack(const Consumer& c, std::int64_t timestamp) {
  // The timestamp is passed to the engine unchanged, and any refusal comes back as the engine's
  // error.
  return lift(c.consumer.ack(timestamp));
}

constexpr char kFlushDoc[] =
    "flush($self)\n--\n\n"
    "Flush this consumer group's state file.";
PyResult<void> flush(const Consumer& c) { return lift(c.consumer.flush()); }

constexpr char kCloseDoc[] =
    "close($self)\n--\n\n"
    "Close this consumer group.\n"
    "\n"
    "All opened handles of the same group become invalid, and any\n"
    "unacknowledged pending entries are released for redelivery after reopen.";
PyResult<void> close(const Consumer& c) {
  return with_wake_callbacks([&] { return lift(c.consumer.close()); });
}

constexpr char kInspectDoc[] =
    "inspect($self)\n--\n\n"
    "Inspect this consumer group's public config and durable state.";
PyResult<Object> inspect(const Consumer& c) {
  // r is local, so the group name and pending list are moved rather than copied. The config is
  // rebuilt from its two fields.
  Result<ConsumerGroupInspect> r = c.consumer.inspect();
  if (!r) return std::move(r).error();
  return make_instance(PyDatasetQueueConsumerInspectResult{ConsumerGroupSnapshot{
      .group_name = std::move(r->group_name),
      .config = {.running_expired_seconds = r->running_expired_seconds,
                 .max_retry_count = r->max_retry_count},
      .processed_ts = r->processed_ts,
      .pending_entries = std::move(r->pending),
  }});
}

constexpr char kPollCallbackDoc[] =
    "poll_callback($self, callback)\n--\n\n"
    "Register or clear a lightweight wake callback.\n"
    "\n"
    "The callback is called with no arguments, synchronously, after data\n"
    "waiters are notified of a new record. It must only wake external\n"
    "processing (set an event, schedule work); call poll() separately to\n"
    "handle the data. An exception it raises is reported through\n"
    "sys.unraisablehook and does not reach the writer.\n"
    "\n"
    "Pass None to clear the callback.";
PyResult<void> poll_callback(const Consumer& c, PyObject* callback) {
  PyDatasetCallbacks& callbacks = dataset_callbacks_value(c.callbacks);
  // Room is reserved before the engine registers anything, so the noexcept note() below cannot
  // fail. Otherwise a registered callable would be held by the engine but never visited by the
  // collector.
  callbacks.make_room();
  // Passing None gives an empty optional, which clears the handle's callback.
  PyResult<std::optional<WakeCallback>> registration = wake_callback_argument(callback);
  if (!registration) return std::move(registration).error();
  std::weak_ptr<const std::function<void()>> made;
  // A weak reference is taken before the wrapper is moved into the engine. After the call it shows
  // whether anything still holds the wrapper. When None was passed it stays empty, and nothing is
  // noted.
  if (*registration) made = **registration;
  // A refused wrapper, or the callback cleared, is released on the way out.
  return with_wake_callbacks([&]() -> PyResult<void> {
    Status s = c.consumer.poll_callback(std::move(*registration));
    if (!s) return std::move(s).error();
    // This normally succeeds through the slot that now holds the wrapper. Registrations left over
    // from earlier calls on this slot expire once their callbacks are released, and the next
    // make_room drops them.
    if (const WakeCallback registered = made.lock()) {
      callbacks.note(registered, c.consumer.callback_slot());
    }
    return {};
  });
}

std::string_view repr(const Consumer&) { return "DatasetQueueConsumer()"; }

// The empty entry ends the method table.
PyMethodDef kMethods[] = {
    method<poll, kPollDoc>(),
    method<ack, kAckDoc>(),
    method<flush, kFlushDoc>(),
    method<close, kCloseDoc>(),
    method<inspect, kInspectDoc>(),
    method<poll_callback, kPollCallbackDoc>(),
    {},
};

const PyType_Slot kSlots[] = {
    repr_slot<repr>(),
    {0, nullptr},
};

}  // namespace

PyClass PyDatasetQueueConsumer::py_class = PyClass::of<PyDatasetQueueConsumer>({
    .name = "DatasetQueueConsumer",
    .doc = "Python wrapper for DatasetQueueConsumer.\n\n"
           "Polls for new records from a consumer group with configurable timeout.\n"
           "Multiple consumers for the same group share progress via mmap.",
    .methods = kMethods,
    .slots = kSlots,
});

}  // namespace kelvaran::py
