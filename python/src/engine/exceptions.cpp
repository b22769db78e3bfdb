/*
 * Defines the module's exception hierarchy as namespace-scope ExceptionClass cells and maps engine
 * error kinds onto them. Each cell holds a dotted class name, a docstring and a base; KvarError
 * sits on the built-in Exception, and every other class sits on KvarError.
 * module_exception_classes exposes the cells in one fixed order, and error_to_python_exception
 * pairs an Error's display text with the cell its kind selects, returning a deferred PyErr.
 */
#include "engine/exceptions.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "util/fault.h"

namespace kelvaran::py {

namespace {

// Cells in one file are constructed in definition order, so this root precedes every class that
// names it as base; it alone receives the address of the PyExc_Exception variable rather than
// another cell.
ExceptionClass kKvarError("kelvaran.KvarError", "Base exception for all kelvaran errors.",
                          &PyExc_Exception);
ExceptionClass kKvarIoError("kelvaran.KvarIoError",
                            "I/O error (file not found, permission denied, etc.).", kKvarError);
ExceptionClass kKvarNotFoundError("kelvaran.KvarNotFoundError",
                                  "Dataset, segment, or handle not found.", kKvarError);
ExceptionClass kKvarAlreadyExistsError("kelvaran.KvarAlreadyExistsError", "Dataset already exists.",
                                       kKvarError);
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

// Lists all sixteen cells with the root first, ahead of every class derived from it.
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

}  // namespace

// The span views an internal-linkage static array, so it stays valid for the program's lifetime.
std::span<ExceptionClass* const> module_exception_classes() { return kModuleOrder; }

// No default: -Wswitch (an error here) names any kind left without a class.
ExceptionClass& exception_class_for(ErrorKind kind) {
  // Several kinds share a class: InvalidMagic, UnsupportedVersion and InvalidData all become
  // KvarInvalidDataError, and no kind here returns the root KvarError.
  switch (kind) {
    case ErrorKind::Io: return kKvarIoError;
    case ErrorKind::InvalidMagic: return kKvarInvalidDataError;
    case ErrorKind::UnsupportedVersion: return kKvarInvalidDataError;
    case ErrorKind::Mmap: return kKvarMmapError;
    case ErrorKind::Compression: return kKvarCompressionError;
    case ErrorKind::Decompression: return kKvarDecompressionError;
    case ErrorKind::InvalidData: return kKvarInvalidDataError;
    case ErrorKind::NotFound: return kKvarNotFoundError;
    case ErrorKind::Expired: return kKvarExpiredError;
    case ErrorKind::AlreadyExists: return kKvarAlreadyExistsError;
    case ErrorKind::SegmentFull: return kKvarSegmentFullError;
    case ErrorKind::QueueAlreadyOpen: return kKvarQueueAlreadyOpenError;
    case ErrorKind::QueueNotOpen: return kKvarQueueNotOpenError;
    case ErrorKind::ConsumerGroupNotFound: return kKvarConsumerGroupNotFoundError;
    case ErrorKind::ConsumerGroupExists: return kKvarConsumerGroupExistsError;
    case ErrorKind::QueueClosed: return kKvarQueueClosedError;
    case ErrorKind::PendingFull: return kKvarPendingFullError;
  }
  // Reached only for a value outside the listed enumerators, such as a kind cast from an
  // out-of-range integer; the number is printed, so 99 gives "no exception class for error kind
  // 99".
  internal_fault(fmt::format("no exception class for error kind {}", static_cast<int>(kind)));
}

PyErr error_to_python_exception(Error error) {
  // The Error is owned by value; its text is copied into the PyErr, and the Error itself is
  // dropped on return.
  std::string text = error.to_string();
  return PyErr::deferred(exception_class_for(error.kind()), std::move(text));
}

}  // namespace kelvaran::py
