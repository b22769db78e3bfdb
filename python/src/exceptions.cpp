/*
 * Declares each exception class as a namespace-level ExceptionClass built from its qualified name,
 * its docstring and its base: Exception for KvarError, KvarError for the rest. Two tables index
 * the same objects. One holds them in the order the module adds them; the other is indexed by
 * engine error kind, where InvalidMagic, UnsupportedVersion and InvalidData share one class.
 * error_to_python_exception picks the class through exception_class_for and pairs it with the
 * error's display text.
 */
#include "exceptions.h"

#include <array>
#include <utility>

namespace kelvaran::py {

namespace {

// The root of the hierarchy: every class below passes it as its base, so it is defined first.
ExceptionClass kKvarError("kelvaran.KvarError", "Base exception for all kelvaran errors.",
                          &PyExc_Exception);
ExceptionClass kKvarIoError("kelvaran.KvarIoError",
                            "I/O error (file not found, permission denied, etc.).", kKvarError);
ExceptionClass kKvarNotFoundError("kelvaran.KvarNotFoundError",
                                  "Dataset, segment, or handle not found.", kKvarError);
ExceptionClass kKvarAlreadyExistsError("kelvaran.KvarAlreadyExistsError", "Dataset already exists.",
                                       kKvarError);
// Its docstring covers several engine kinds, because kByKind sends three of them here.
ExceptionClass kKvarInvalidDataError(
    "kelvaran.KvarInvalidDataError",
    "Invalid data: bad timestamp, out-of-order, duplicate, corrupt block.", kKvarError);
ExceptionClass kKvarSegmentFullError("kelvaran.KvarSegmentFullError",
                                     "Segment file is full (expansion needed).", kKvarError);
ExceptionClass kKvarMmapError("kelvaran.KvarMmapError", "Memory-mapping error.", kKvarError);
ExceptionClass kKvarCompressionError("kelvaran.KvarCompressionError", "Compression failure.",
                                     kKvarError);
ExceptionClass kKvarDecompressionError("kelvaran.KvarDecompressionError", "Decompression failure.",
                                       kKvarError);
ExceptionClass kKvarExpiredError("kelvaran.KvarExpiredError",
                                 "Timestamp is outside the retention window.", kKvarError);
ExceptionClass kKvarQueueAlreadyOpenError("kelvaran.KvarQueueAlreadyOpenError",
                                          "Queue is already open for this dataset.", kKvarError);
ExceptionClass kKvarQueueNotOpenError("kelvaran.KvarQueueNotOpenError",
                                      "Queue is not open for this dataset.", kKvarError);
ExceptionClass kKvarConsumerGroupNotFoundError("kelvaran.KvarConsumerGroupNotFoundError",
                                               "Consumer group not found.", kKvarError);
ExceptionClass kKvarConsumerGroupExistsError("kelvaran.KvarConsumerGroupExistsError",
                                             "Consumer group already exists.", kKvarError);
ExceptionClass kKvarQueueClosedError("kelvaran.KvarQueueClosedError", "Queue has been closed.",
                                     kKvarError);
ExceptionClass kKvarPendingFullError("kelvaran.KvarPendingFullError",
                                     "Pending entries limit reached (max 226).", kKvarError);

// This order is the order the names appear in __all__. The length is fixed at 16, and a missing
// initializer would leave a null pointer that exec_module dereferences, so a new class must be
// added both above and here.
const std::array<ExceptionClass*, 16> kModuleOrder = {
    &kKvarError,
    &kKvarIoError,
    &kKvarNotFoundError,
    &kKvarAlreadyExistsError,
    &kKvarInvalidDataError,
    &kKvarSegmentFullError,
    &kKvarMmapError,
    &kKvarCompressionError,
    &kKvarDecompressionError,
    &kKvarExpiredError,
    &kKvarQueueAlreadyOpenError,
    &kKvarQueueNotOpenError,
    &kKvarConsumerGroupNotFoundError,
    &kKvarConsumerGroupExistsError,
    &kKvarQueueClosedError,
    &kKvarPendingFullError,
};

// Indexed by ErrorKind. Three kinds share KvarInvalidDataError.
const std::array<ExceptionClass*, kErrorKindCount> kByKind = {
    &kKvarIoError,                     // Io
    &kKvarInvalidDataError,            // InvalidMagic
    &kKvarInvalidDataError,            // UnsupportedVersion
    &kKvarMmapError,                   // Mmap
    &kKvarCompressionError,            // Compression
    &kKvarDecompressionError,          // Decompression
    &kKvarInvalidDataError,            // InvalidData
    &kKvarNotFoundError,               // NotFound
    &kKvarExpiredError,                // Expired
    &kKvarAlreadyExistsError,          // AlreadyExists
    &kKvarSegmentFullError,            // SegmentFull
    &kKvarQueueAlreadyOpenError,       // QueueAlreadyOpen
    &kKvarQueueNotOpenError,           // QueueNotOpen
    &kKvarConsumerGroupNotFoundError,  // ConsumerGroupNotFound
    &kKvarConsumerGroupExistsError,    // ConsumerGroupExists
    &kKvarQueueClosedError,            // QueueClosed
    &kKvarPendingFullError,            // PendingFull
};
// Ties the last enumerator to the table's length. Entries still match kinds only by position, so a
// new kind needs its entry at the same place, and a short initializer list would leave null
// entries.
static_assert(static_cast<int>(ErrorKind::PendingFull) + 1 == kErrorKindCount);

}  // namespace

// The span views a static array, so it stays valid for the life of the process.
std::span<ExceptionClass* const> module_exception_classes() { return kModuleOrder; }

// There is no range check, so kind must be a declared enumerator. Decompression yields
// KvarDecompressionError, while InvalidMagic and UnsupportedVersion both yield
// KvarInvalidDataError.
ExceptionClass& exception_class_for(ErrorKind kind) {
  return *kByKind[static_cast<std::size_t>(kind)];
}

// The display text is made before the error is moved from; the deferred failure carries the class
// and this string.
PyErr error_to_python_exception(Error error) {
  std::string text = error.to_string();
  return PyErr::deferred(exception_class_for(error.kind()), std::move(text));
}

}  // namespace kelvaran::py
