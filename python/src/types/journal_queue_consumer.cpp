#include "types/journal_queue_consumer.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/method.h"
#include "binding/slots.h"
#include "engine/convert_engine.h"
#include "types/queue_poll.h"

namespace kelvaran::py {

PyResult<Object> make_journal_queue_consumer(JournalQueueConsumer consumer) {
  return make_instance(PyJournalQueueConsumer{{}, std::move(consumer), {}});
}

int PyJournalQueueConsumer::traverse(visitproc visit, void* arg) const {
  // The copy taken here is never the last: dropping one only queues the
  // drop (types/wake_callback.h), so nothing is released mid-traversal.
  const WakeCallback cb = registered.lock();
  // Only the slot's share (besides the copy just taken) is this object's
  // reference. Any other share is the callback taken out by a write to run
  // it: the callable is then held from outside, where the collector cannot
  // see, and clearing it before it runs would leave the write calling a
  // cleared function.
  if (cb && cb.use_count() == 2) Py_VISIT(wake_callable(cb));
  return 0;
}

void PyJournalQueueConsumer::clear() {
  if (registered.expired()) return;
  registered.reset();
  // Clearing the slot cannot fail on a live handle's own slot short of a
  // poisoned slot mutex, which leaves the callback where it is.
  (void)consumer.poll_callback(std::nullopt);
  drain_released_wake_callbacks();
}

namespace {

using Consumer = PyJournalQueueConsumer;

constexpr char kPollDoc[] =
    "poll($self, timeout_ms)\n--\n\n"
    "Poll for the next encoded journal record.";
PyResult<Object> poll(const Consumer& c, std::uint64_t timeout_ms) {
  return delivered(c.consumer, poll_interruptible(c.consumer, timeout_ms),
                   [](const JournalEntry& e) { return e.sequence; });
}

constexpr char kAckDoc[] =
    "ack($self, sequence)\n--\n\n"
    "Acknowledge a previously polled journal sequence.";
PyResult<void> ack(const Consumer& c, std::int64_t sequence) {
  return lift(c.consumer.ack(sequence));
}

constexpr char kPollCallbackDoc[] =
    "poll_callback($self, callback)\n--\n\n"
    "Register or clear a lightweight wake callback.";
PyResult<void> poll_callback(const Consumer& c, PyObject* callback) {
  PyResult<std::optional<WakeCallback>> registration = wake_callback_argument(callback);
  if (!registration) return std::move(registration).error();
  std::weak_ptr<const std::function<void()>> made;
  if (*registration) made = **registration;
  return with_wake_callbacks([&]() -> PyResult<void> {
    Status s = c.consumer.poll_callback(std::move(*registration));
    if (!s) return std::move(s).error();
    c.registered = std::move(made);
    return {};
  });
}

std::string_view repr(const Consumer&) { return "JournalQueueConsumer()"; }

PyMethodDef kMethods[] = {
    method<poll, kPollDoc>(),
    method<ack, kAckDoc>(),
    method<poll_callback, kPollCallbackDoc>(),
    {},
};

const PyType_Slot kSlots[] = {
    repr_slot<repr>(),
    {0, nullptr},
};

}  // namespace

PyClass PyJournalQueueConsumer::py_class = PyClass::of<PyJournalQueueConsumer>({
    .name = "JournalQueueConsumer",
    .doc = "Python wrapper for a journal queue consumer.",
    .methods = kMethods,
    .slots = kSlots,
});

}  // namespace kelvaran::py
