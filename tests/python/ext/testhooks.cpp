// _kelvaran_testhooks: a test-only extension module, never shipped, that
// reaches the binding layer and the error conversion of kelvaran directly:
// raising every engine error kind and internal faults, one function per
// argument and result conversion, the Probe class for borrow conflicts and
// the Holder class for the cycle collector; (datasets.h) engine datasets as
// kelvaran.Dataset objects without a Store; and (queues.h) their queues and a
// store-less journal with its queue.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "adopt.h"
#include "binding/fault.h"
#include "binding/method.h"
#include "datasets.h"
#include "engine/convert_engine.h"
#include "engine/exceptions.h"
#include "probe.h"
#include "queues.h"
#include "types/store_config.h"
#include "util/bytes.h"

namespace kelvaran::testhooks {

using namespace py;

namespace {

constexpr char kRaiseErrorDoc[] =
    "raise_error(kind, message, os_code=0, version=0)\n--\n\n"
    "Raises the engine error of kind number `kind` as a method would.";
PyResult<void> raise_error(std::uint16_t kind, std::string_view message, std::uint64_t os_code,
                           std::uint16_t version) {
  // Numbers at or past kErrorKindCount have no ErrorKind, so they are refused before the cast.
  if (kind >= kErrorKindCount) return value_error("no such error kind");
  const auto k = static_cast<ErrorKind>(kind);
  // Kinds with their own factory take their own argument and ignore message; e.g. kind Io with
  // os_code 5 builds Error::io(5), while os_code 0 falls back to a message-only I/O error. Every
  // other kind goes through Error::with with the message.
  switch (k) {
    case ErrorKind::Io:
      return os_code != 0 ? Error::io(static_cast<int>(os_code))
                          : Error::io_message(std::string(message));
    case ErrorKind::InvalidMagic: return Error::invalid_magic();
    case ErrorKind::UnsupportedVersion: return Error::unsupported_version(version);
    case ErrorKind::SegmentFull: return Error::segment_full();
    default: return Error::with(k, std::string(message));
  }
}

// These two raise from native code with no Python error set, so tests can see how the call
// boundary converts an internal fault and a plain std exception.
constexpr char kRaiseInternalFaultDoc[] = "raise_internal_fault(message)\n--\n\n";
void raise_internal_fault(std::string_view message) { internal_fault(std::string(message)); }

constexpr char kRaiseStdExceptionDoc[] = "raise_std_exception(message)\n--\n\n";
void raise_std_exception(std::string_view message) {
  throw std::runtime_error(std::string(message));
}

// Each take_ function returns its argument unchanged, so the result shows only what the argument
// and result conversions did; an out-of-range value such as 256 for take_u8 meets the conversion
// alone.
constexpr char kTakeI64Doc[] = "take_i64(value)\n--\n\n";
std::int64_t take_i64(std::int64_t v) { return v; }
constexpr char kTakeU64Doc[] = "take_u64(value)\n--\n\n";
std::uint64_t take_u64(std::uint64_t v) { return v; }
constexpr char kTakeU8Doc[] = "take_u8(value)\n--\n\n";
std::uint8_t take_u8(std::uint8_t v) { return v; }
constexpr char kTakeU16Doc[] = "take_u16(value)\n--\n\n";
std::uint16_t take_u16(std::uint16_t v) { return v; }
constexpr char kTakeBoolDoc[] = "take_bool(value)\n--\n\n";
bool take_bool(bool v) { return v; }
constexpr char kTakeStrDoc[] = "take_str(value)\n--\n\n";
std::string_view take_str(std::string_view v) { return v; }
constexpr char kTakeBytesDoc[] = "take_bytes(data)\n--\n\n";
// to_owned copies the data into an owned Bytes, while take_bytes_len only reads the length of the
// borrowed view.
Bytes take_bytes(ByteData data) { return std::move(data).to_owned(); }
constexpr char kTakeBytesLenDoc[] = "take_bytes_len(data)\n--\n\n";
std::uint64_t take_bytes_len(ByteData data) { return data.bytes().size(); }
constexpr char kTakeOptionalU64Doc[] = "take_optional_u64(value=None)\n--\n\n";
std::optional<std::uint64_t> take_optional_u64(std::optional<std::uint64_t> v) { return v; }
constexpr char kTakeConfigDoc[] = "take_config(config)\n--\n\n";
// Returns a field of the config so a test can tell the wrapped instance it passed reached the
// native side.
std::uint64_t take_config(Shared<PyStoreConfig> c) { return c->config.flush_interval.seconds; }
constexpr char kTakeOptionalConfigDoc[] = "take_optional_config(config=None)\n--\n\n";
std::optional<std::uint64_t> take_optional_config(std::optional<Shared<PyStoreConfig>> c) {
  // A missing config arrives as nullopt and is given back as nullopt.
  if (!c) return std::nullopt;
  return (*c)->config.flush_interval.seconds;
}
constexpr char kTakeBrokenDoc[] = "take_broken(value)\n--\n\n";
// The parameter names the Broken class, whose type object cannot be created, so the call exercises
// argument conversion against a failing type.
bool take_broken(Shared<Broken>) { return true; }

constexpr char kBindDoc[] = "bind(a, b, c=3, *, d, e=None)\n--\n\n";
// Echoes every bound argument in order so a test sees where positional, defaulted and keyword-only
// values landed; Object::borrow gives the tuple its own reference to each passed object.
std::tuple<Object, Object, std::uint64_t, Object, std::optional<std::uint64_t>> bind(
    PyObject* a, PyObject* b, std::uint64_t c, PyObject* d, std::optional<std::uint64_t> e) {
  return {Object::borrow(a), Object::borrow(b), c, Object::borrow(d), e};
}

constexpr char kPathTextDoc[] = "path_text(data)\n--\n\n";
std::filesystem::path path_text(ByteData data) {
  const ByteSpan b = data.bytes();
  // The bytes are copied into a std::string first, so the path holds its own text.
  return std::filesystem::path(std::string(b.begin(), b.end()));
}
constexpr char kMakeRecordDoc[] = "make_record(timestamp, data)\n--\n\n";
Record make_record(std::int64_t timestamp, ByteData data) {
  return Record{timestamp, std::move(data).to_owned()};
}
constexpr char kMakeRecordLengthDoc[] = "make_record_length(timestamp, length)\n--\n\n";
RecordLength make_record_length(std::int64_t timestamp, std::uint64_t length) {
  return RecordLength{timestamp, static_cast<std::uint32_t>(length)};
}
constexpr char kMakeListDoc[] = "make_list(count)\n--\n\n";
std::vector<std::uint64_t> make_list(std::uint64_t count) {
  std::vector<std::uint64_t> v;
  // count 3 gives [0, 1, 2]; count 0 gives an empty list.
  for (std::uint64_t i = 0; i < count; ++i) v.push_back(i);
  return v;
}
constexpr char kMakeOptionalDoc[] = "make_optional(present)\n--\n\n";
std::optional<std::string> make_optional(bool present) {
  if (!present) return std::nullopt;
  return "present";
}
constexpr char kMakeStoreConfigDoc[] = "make_store_config()\n--\n\n";
PyResult<Object> make_store_config() { return make_instance(PyStoreConfig{}); }
constexpr char kMakeBrokenDoc[] = "make_broken()\n--\n\n";
// Broken's type cannot be created, so this tests make_instance on a failing type.
PyResult<Object> make_broken() { return make_instance(Broken{}); }

PyMethodDef kFunctions[] = {
    method<raise_error, kRaiseErrorDoc>(),
    method<raise_internal_fault, kRaiseInternalFaultDoc>(),
    method<raise_std_exception, kRaiseStdExceptionDoc>(),
    method<take_i64, kTakeI64Doc>(),
    method<take_u64, kTakeU64Doc>(),
    method<take_u8, kTakeU8Doc>(),
    method<take_u16, kTakeU16Doc>(),
    method<take_bool, kTakeBoolDoc>(),
    method<take_str, kTakeStrDoc>(),
    method<take_bytes, kTakeBytesDoc>(),
    method<take_bytes_len, kTakeBytesLenDoc>(),
    method<take_optional_u64, kTakeOptionalU64Doc>(),
    method<take_config, kTakeConfigDoc>(),
    method<take_optional_config, kTakeOptionalConfigDoc>(),
    method<take_broken, kTakeBrokenDoc>(),
    method<bind, kBindDoc>(),
    method<path_text, kPathTextDoc>(),
    method<make_record, kMakeRecordDoc>(),
    method<make_record_length, kMakeRecordLengthDoc>(),
    method<make_list, kMakeListDoc>(),
    method<make_optional, kMakeOptionalDoc>(),
    method<make_store_config, kMakeStoreConfigDoc>(),
    method<make_broken, kMakeBrokenDoc>(),
    {},
};

int exec_module(PyObject* module) {
  // Each step returns -1 at once on failure, as a Py_mod_exec function must, leaving the module
  // partly filled; adopt_kelvaran_classes runs before the dataset and queue tables are added.
  return guard_boundary(-1, [module] {
    if (!adopt_kelvaran_classes()) return -1;
    if (PyModule_AddFunctions(module, dataset_functions()) < 0) return -1;
    if (PyModule_AddFunctions(module, queue_functions()) < 0) return -1;
    // Only Probe and Holder are added: Broken's type can never be created, so listing it would
    // make every import fail. type_or_null gives null on failure, and PyModule_AddObjectRef takes
    // its own reference rather than stealing one.
    for (PyClass* cls : {&Probe::py_class, &Holder::py_class}) {
      PyTypeObject* type = cls->type_or_null();
      if (type == nullptr) return -1;
      if (PyModule_AddObjectRef(module, cls->name(), reinterpret_cast<PyObject*>(type)) < 0) {
        return -1;
      }
    }
    return 0;
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// An m_size of 0 means no per-module state; the exec slot does the real setup after the import
// system creates the module.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_kelvaran_testhooks",
    "Test hooks into kelvaran's binding layer.",
    0,
    kFunctions,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kelvaran::testhooks

// PyModuleDef_Init returns the definition for multi-phase initialisation, so exec_module runs only
// when the import system builds the module.
PyMODINIT_FUNC PyInit__kelvaran_testhooks() {
  return PyModuleDef_Init(&kelvaran::testhooks::kModule);
}
