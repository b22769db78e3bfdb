// The engine's one error type. Every engine operation that can fail returns
// Result<T>: either its value or exactly one Error. Errors are plain values,
// moved to the caller; their display text is part of the user-visible surface.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelvaran {

// The numbering is internal; nothing stores it on disk.
enum class ErrorKind : std::uint16_t {
  Io = 0,
  InvalidMagic,
  UnsupportedVersion,
  Mmap,
  Compression,
  Decompression,
  InvalidData,
  NotFound,
  Expired,
  AlreadyExists,
  SegmentFull,
  QueueAlreadyOpen,
  QueueNotOpen,
  ConsumerGroupNotFound,
  ConsumerGroupExists,
  QueueClosed,
  PendingFull,
};
inline constexpr int kErrorKindCount = 17;

class Error {
 public:
  // Io from an operating-system error code (errno).
  static Error io(int os_code);
  // Io built by the engine with its own message (no code).
  static Error io_message(std::string message);
  static Error invalid_magic() { return Error(ErrorKind::InvalidMagic); }
  static Error unsupported_version(std::uint16_t version);
  static Error segment_full() { return Error(ErrorKind::SegmentFull); }
  // Any kind that carries a message text.
  static Error with(ErrorKind kind, std::string message);

  template <class... Args>
  static Error invalid_data(fmt::format_string<Args...> f, Args&&... args) {
    return with(ErrorKind::InvalidData, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  static Error make(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
    return with(kind, fmt::format(f, std::forward<Args>(args)...));
  }

  ErrorKind kind() const { return kind_; }
  // The payload text: the message for message kinds, the engine-built text of
  // an Io error without a code; empty otherwise.
  const std::string& message() const { return message_; }
  // The operating-system code of an Io error, 0 when it has none.
  int os_code() const { return os_code_; }
  std::uint16_t version() const { return version_; }

  // The display text, e.g. "invalid data: meta file too short".
  std::string to_string() const;

 private:
  explicit Error(ErrorKind kind) : kind_(kind) {}

  ErrorKind kind_;
  int os_code_ = 0;
  std::uint16_t version_ = 0;
  std::string message_;
};

// Text of an operating-system error code: "<system message> (os error N)".
std::string os_error_text(int os_code);

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Fails with the Io error of the system call that failed last on this
// thread (errno); call it before anything else can change errno.
std::unexpected<Error> last_os_error();

// Fails with a message kind and its text formatted from `f`: the one way an
// engine function fails with a message of its own. The display text is the
// kind's prefix and the text ("not found: no segment at offset 12").
template <class... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return fail(Error::make(kind, f, std::forward<Args>(args)...));
}

// fail(ErrorKind::InvalidData, ...), the kind most checks fail with.
template <class... Args>
std::unexpected<Error> fail_invalid(fmt::format_string<Args...> f, Args&&... args) {
  return fail(ErrorKind::InvalidData, f, std::forward<Args>(args)...);
}

}  // namespace kelvaran

#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

// Returns the error of a Result-valued expression from the enclosing function.
// A temporary's error is moved out; a named Result's is copied, so the
// caller's variable keeps its error.
#define KV_TRY(expr)                                                                           \
  do {                                                                                         \
    auto&& kv_try_result_ = (expr);                                                            \
    if (!kv_try_result_) {                                                                     \
      return ::kelvaran::fail(std::forward<decltype(kv_try_result_)>(kv_try_result_).error()); \
    }                                                                                          \
  } while (0)

// Declares or assigns `lhs` from the value of a Result, returning its error.
#define KV_ASSIGN(lhs, expr) KV_ASSIGN_IMPL(KV_CONCAT(kv_assign_, __LINE__), lhs, expr)
#define KV_ASSIGN_IMPL(tmp, lhs, expr)                       \
  auto tmp = (expr);                                         \
  if (!tmp) return ::kelvaran::fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
