// Where a read copies record data: a caller-supplied allocator, so that a
// record's bytes are copied once, straight from the mapping or the decoded
// block into memory the caller owns (a Python bytes object, say).
//
// RecordSink is a non-owning reference to a callable
//   std::uint8_t* sink(std::int64_t timestamp, std::size_t length)
// which returns where the read copies the record's `length` data bytes, or
// nullptr when the caller could not allocate them. For a length of 0 the read
// writes nothing, but the pointer must still be non-null unless the caller
// failed. The callable must outlive every call made through the RecordSink
// (a lambda passed straight to a read call lives long enough).
//
// The sink runs while the dataset's mutex (and possibly the block cache's
// hold on a block) is taken: it must only allocate. It must not call back
// into the engine, take locks others may hold while waiting for the engine,
// or block.
//
// When the sink returns nullptr the read stops and returns the error of
// record_sink_refused(): kind Io with the message kRecordSinkRefusedMessage,
// which is_record_sink_refused() recognises. Nothing else changes: a cursor
// stays where it was, so the same record comes next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"

namespace kelvaran {

inline constexpr std::string_view kRecordSinkRefusedMessage = "record sink refused the record";

inline Error record_sink_refused() {
  return Error::io_message(std::string(kRecordSinkRefusedMessage));
}

inline bool is_record_sink_refused(const Error& e) {
  return e.kind() == ErrorKind::Io && e.os_code() == 0 && e.message() == kRecordSinkRefusedMessage;
}

class RecordSink {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, RecordSink> &&
           std::is_invocable_r_v<std::uint8_t*, F&, std::int64_t, std::size_t>) RecordSink(F&& f)
  noexcept  // NOLINT: implicit, like a function reference
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, std::int64_t timestamp, std::size_t length) -> std::uint8_t* {
          return (*static_cast<std::remove_reference_t<F>*>(object))(timestamp, length);
        }) {}

  std::uint8_t* operator()(std::int64_t timestamp, std::size_t length) const {
    return call_(object_, timestamp, length);
  }

 private:
  void* object_;
  std::uint8_t* (*call_)(void*, std::int64_t, std::size_t);
};

}  // namespace kelvaran
