/*
 * Builds Error values and their display text. Each factory sets the kind and one payload: an OS
 * code, a version or a message. to_string gives fixed text to the kinds that carry no message and
 * formats Io from its code when nonzero, else from its message. Every other kind is its prefix
 * followed by the message.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace kelvaran {

namespace {

std::string_view prefix_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "I/O error: ";
    // These two kinds get an empty prefix because to_string returns their fixed text before the
    // prefix is used.
    case ErrorKind::InvalidMagic: return "";
    case ErrorKind::UnsupportedVersion: return "unsupported version: ";
    case ErrorKind::Mmap: return "mmap error: ";
    case ErrorKind::Compression: return "compression error: ";
    case ErrorKind::Decompression: return "decompression error: ";
    case ErrorKind::InvalidData: return "invalid data: ";
    case ErrorKind::NotFound: return "not found: ";
    case ErrorKind::Expired: return "expired: ";
    case ErrorKind::AlreadyExists: return "already exists: ";
    case ErrorKind::SegmentFull: return "";
    case ErrorKind::QueueAlreadyOpen: return "queue already open: ";
    case ErrorKind::QueueNotOpen: return "queue not open: ";
    case ErrorKind::ConsumerGroupNotFound: return "consumer group not found: ";
    case ErrorKind::ConsumerGroupExists: return "consumer group already exists: ";
    case ErrorKind::QueueClosed: return "queue closed: ";
    case ErrorKind::PendingFull: return "pending entries full: ";
  }
  // Reached only for a value outside the enumerators; the display text is then the bare message.
  return "";
}

}  // namespace

std::string os_error_text(int os_code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(os_code, buf, sizeof buf);
  // The result is the system text followed by the code, e.g. "<text> (os error 2)".
  return fmt::format("{} (os error {})", text, os_code);
}

std::unexpected<Error> last_os_error() { return fail(Error::io(errno)); }

Error Error::io(int os_code) {
  Error e(ErrorKind::Io);
  e.os_code_ = os_code;
  return e;
}

Error Error::io_message(std::string message) {
  Error e(ErrorKind::Io);
  e.message_ = std::move(message);
  return e;
}

Error Error::unsupported_version(std::uint16_t version) {
  Error e(ErrorKind::UnsupportedVersion);
  e.version_ = version;
  return e;
}

Error Error::with(ErrorKind kind, std::string message) {
  Error e(kind);
  e.message_ = std::move(message);
  return e;
}

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::InvalidMagic: return "invalid file magic: expected b\"KVAR\"";
    case ErrorKind::SegmentFull: return "segment full (expansion needed)";
    case ErrorKind::UnsupportedVersion: return fmt::format("unsupported version: {}", version_);
    case ErrorKind::Io:
      // An Io error built with code 0 falls through to its message, so io(0) displays "I/O error:
      // " followed by empty text.
      return os_code_ != 0 ? fmt::format("I/O error: {}", os_error_text(os_code_))
                           : fmt::format("I/O error: {}", message_);
    default: break;
  }
  // e.g. QueueClosed with message "shutting down" displays "queue closed: shutting down".
  std::string out(prefix_of(kind_));
  out += message_;
  return out;
}

}  // namespace kelvaran
