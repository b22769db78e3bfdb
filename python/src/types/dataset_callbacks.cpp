#include "types/dataset_callbacks.h"

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/wake_callback.h"

namespace kelvaran::py {

namespace {

struct TableEntry {
  PyObject* object;                 // borrowed: the entry goes with the object
  const PyDatasetCallbacks* value;  // the object's value, to tell it from a later one
};

// Engine dataset identity to the object that stands for its callbacks.
// Guarded by the interpreter lock. Never destroyed: objects may outlive
// static destruction at exit.
std::unordered_map<const void*, TableEntry>& table() {
  static auto* const entries = new std::unordered_map<const void*, TableEntry>();
  return *entries;
}

std::optional<Object> find(const void* dataset) {
  const auto& t = table();
  const auto it = t.find(dataset);
  if (it == t.end()) return std::nullopt;
  return Object::borrow(it->second.object);
}

}  // namespace

PyDatasetCallbacks::PyDatasetCallbacks(PyDatasetCallbacks&& other) noexcept
    : dataset(std::exchange(other.dataset, nullptr)),
      registrations(std::move(other.registrations)) {}

PyDatasetCallbacks::~PyDatasetCallbacks() {
  if (dataset == nullptr) return;
  auto& t = table();
  const auto it = t.find(dataset);
  if (it != t.end() && it->second.value == this) t.erase(it);
}

void PyDatasetCallbacks::make_room() {
  std::erase_if(registrations, [](const Registration& r) { return r.callback.expired(); });
  registrations.reserve(registrations.size() + 1);
}

void PyDatasetCallbacks::note(const WakeCallback& callback,
                              const std::shared_ptr<CallbackSlot>& slot) noexcept {
  registrations.push_back({callback, slot});
}

int PyDatasetCallbacks::traverse(visitproc visit, void* arg) const {
  for (const Registration& r : registrations) {
    // The copies taken here are never the last: dropping one only queues
    // the drop (types/wake_callback.h), so nothing is released mid-traversal.
    const WakeCallback callback = r.callback.lock();
    if (!callback) continue;
    const std::shared_ptr<CallbackSlot> slot = r.slot.lock();
    if (!slot) continue;
    const WakeCallback held = slot->current();
    // Only the slot's share (besides the two copies just taken) is the
    // dataset's reference. Any other share is the callback taken out by a
    // write to run it, or a slot cleared since: the callable is then held
    // from outside, where the collector cannot see.
    if (held != callback || callback.use_count() != 3) continue;
    Py_VISIT(wake_callable(callback));
  }
  return 0;
}

void PyDatasetCallbacks::clear() {
  // Taken out first: the drops below may run Python code that registers
  // more callbacks here.
  const std::vector<Registration> taken = std::exchange(registrations, {});
  for (const Registration& r : taken) {
    const std::shared_ptr<CallbackSlot> slot = r.slot.lock();
    const WakeCallback callback = r.callback.lock();
    // Clearing cannot fail short of a poisoned slot mutex, which leaves the
    // callback where it is.
    if (slot && callback && slot->current() == callback) (void)slot->clear();
  }
  drain_released_wake_callbacks();
}

PyResult<Object> dataset_callbacks(const DatasetHandle& dataset) {
  const void* identity = dataset.identity();
  if (std::optional<Object> found = find(identity)) return std::move(*found);
  PyResult<Object> made = make_instance(PyDatasetCallbacks(identity));
  if (!made) return made;
  // Python code that the allocation ran may have made one meanwhile: there
  // is only ever one per dataset.
  if (std::optional<Object> found = find(identity)) return std::move(*found);
  table().emplace(identity, TableEntry{made->get(), &dataset_callbacks_value(*made)});
  return made;
}

PyDatasetCallbacks& dataset_callbacks_value(const Object& callbacks) {
  return Layout<PyDatasetCallbacks>::value(callbacks.get());
}

PyClass PyDatasetCallbacks::py_class = PyClass::of<PyDatasetCallbacks>({
    .name = "DatasetCallbacks",
    .doc = "The wake callbacks that one dataset's queue holds.",
});

}  // namespace kelvaran::py
