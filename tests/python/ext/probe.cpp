/*
 * Defines the Python-facing behaviour of the three test classes by pairing plain free functions
 * with doc strings and handing them to PyClass::of, which builds each type from its method, getter
 * and slot tables. The parameter type of each Probe function decides its borrow: Probe& is
 * exclusive, const Probe& is shared, and Unborrowed<Probe> takes none. Probe counts exclusive()
 * calls and counts down for iteration, Holder exposes its one object, and Broken carries a slot
 * table that makes type creation fail.
 */
#include "probe.h"

#include <fmt/format.h>

#include "binding/method.h"
#include "binding/slots.h"

namespace kelvaran::testhooks {

using namespace py;

namespace {

constexpr char kProbeDoc[] = "Probe()\n--\n\nA native object for binding tests.";
PyResult<Probe> construct() { return Probe{}; }

constexpr char kExclusiveDoc[] = "exclusive($self, value)\n--\n\nTakes the exclusive borrow.";
// Only this method changes calls, so the calls getter tells a test how many exclusive() calls got
// past the borrow check.
std::uint64_t exclusive(Probe& self, std::uint64_t value) {
  ++self.calls;
  return value;
}

constexpr char kSharedDoc[] = "shared($self, value)\n--\n\nTakes a shared borrow.";
std::uint64_t shared(const Probe&, std::uint64_t value) { return value; }

constexpr char kUnborrowedDoc[] = "unborrowed($self, value)\n--\n\nTakes no borrow.";
std::uint64_t unborrowed(Unborrowed<Probe>, std::uint64_t value) { return value; }

constexpr char kFailDoc[] = "fail($self)\n--\n\nFails with RuntimeError while borrowed.";
PyResult<void> fail(Probe&) { return runtime_error("probe failed"); }

constexpr char kFaultDoc[] = "fault($self)\n--\n\nThrows an internal fault while borrowed.";
void fault(Probe&) { internal_fault("probe fault"); }

std::uint64_t calls(const Probe& self) { return self.calls; }

std::string repr(const Probe& self) { return fmt::format("Probe(calls={})", self.calls); }

// Yields the value before decrementing: from the default of 3 it gives 3, 2, 1, then nullopt ends
// the iteration and remaining stays 0.
std::optional<std::uint64_t> next(Probe& self) {
  if (self.remaining == 0) return std::nullopt;
  return self.remaining--;
}

PyMethodDef kMethods[] = {
    method<exclusive, kExclusiveDoc>(),   method<shared, kSharedDoc>(),
    method<unborrowed, kUnborrowedDoc>(), method<fail, kFailDoc>(),
    method<fault, kFaultDoc>(),           {},
};

PyGetSetDef kGetters[] = {
    getter<calls>("calls", "Calls of exclusive()."),
    {},
};

const PyType_Slot kSlots[] = {
    repr_slot<repr>(),
    iter_self_slot<Probe>(),
    next_slot<next>(),
    {0, nullptr},
};

constexpr char kHolderDoc[] = "Holder(value)\n--\n\nKeeps `value` until collected.";
PyResult<Holder> construct_holder(PyObject* value) { return Holder{Object::borrow(value)}; }

// None once the collector has cleared the holder.
Object held_value(const Holder& self) {
  // clear() resets value, so this null check keeps a read after collection from borrowing a null
  // pointer.
  return Object::borrow(self.value ? self.value.get() : Py_None);
}

PyGetSetDef kHolderGetters[] = {
    getter<held_value>("value", "The object held."),
    {},
};

// A slot id CPython refuses, so creating the type always fails.
constexpr int kInvalidSlot = 10000;
const PyType_Slot kBrokenSlots[] = {
    {kInvalidSlot, nullptr},
    {0, nullptr},
};

}  // namespace

PyClass Probe::py_class = PyClass::of<Probe>({
    .name = "Probe",
    .doc = kProbeDoc,
    .methods = kMethods,
    .getters = kGetters,
    .constructor = constructor<construct, kProbeDoc>(),
    .slots = kSlots,
});

PyClass Holder::py_class = PyClass::of<Holder>({
    .name = "Holder",
    .doc = kHolderDoc,
    .getters = kHolderGetters,
    .constructor = constructor<construct_holder, kHolderDoc>(),
});

PyClass Broken::py_class = PyClass::of<Broken>({.name = "Broken", .slots = kBrokenSlots});

}  // namespace kelvaran::testhooks
