/*
 * Pins the text each Error kind renders and how the KV_ASSIGN and KV_TRY macros pass errors up.
 * Each factory or Error::with call is paired with its exact to_string output, and the I/O form
 * adds the system message and its errno. Two small helpers show that the first failing step is the
 * one returned. Another shows that forwarding a named Status copies its error and leaves the
 * caller's own error in place.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace kelvaran {
namespace {

struct DisplayCase {
  Error error;
  std::string text;
};

TEST(ErrorDisplay, EveryKindRendersItsFixedText) {
  // Each entry pairs a kind's fixed prefix with the detail text, and some kinds, such as segment
  // full, carry no detail.
  const DisplayCase cases[] = {
      {Error::invalid_magic(), "invalid file magic: expected b\"KVAR\""},
      {Error::unsupported_version(3), "unsupported version: 3"},
      {Error::with(ErrorKind::Mmap, "index segment closed"), "mmap error: index segment closed"},
      {Error::with(ErrorKind::Compression, "c"), "compression error: c"},
      {Error::with(ErrorKind::Decompression, "d"), "decompression error: d"},
      {Error::invalid_data("meta file too short"), "invalid data: meta file too short"},
      {Error::with(ErrorKind::NotFound, "n"), "not found: n"},
      {Error::with(ErrorKind::Expired, "e"), "expired: e"},
      {Error::with(ErrorKind::AlreadyExists, "a"), "already exists: a"},
      {Error::segment_full(), "segment full (expansion needed)"},
      {Error::with(ErrorKind::QueueAlreadyOpen, "q"), "queue already open: q"},
      {Error::with(ErrorKind::QueueNotOpen, "q"), "queue not open: q"},
      {Error::with(ErrorKind::ConsumerGroupNotFound, "g"), "consumer group not found: g"},
      {Error::with(ErrorKind::ConsumerGroupExists, "g"), "consumer group already exists: g"},
      {Error::with(ErrorKind::QueueClosed, "x"), "queue closed: x"},
      {Error::with(ErrorKind::PendingFull, "p"), "pending entries full: p"},
      {Error::io_message("custom"), "I/O error: custom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// 20 characters of "invalid file magic: ", 9 of "expected ", and 7 of b"KVAR" with its quotes.
TEST(ErrorDisplay, InvalidMagicIsThirtySixCharacters) {
  EXPECT_EQ(Error::invalid_magic().to_string().size(), 36u);
}

TEST(ErrorDisplay, IoErrorShowsTheSystemMessageAndCode) {
  Error e = Error::io(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.os_code(), ENOENT);
  // This line checks against the platform's strerror. The next line pins the literal text and the
  // code 2 for ENOENT.
  EXPECT_EQ(e.to_string(), std::string("I/O error: ") + std::strerror(ENOENT) + " (os error 2)");
  EXPECT_EQ(e.to_string(), "I/O error: No such file or directory (os error 2)");
}

// Odd inputs fail with an InvalidData error whose message formats the value.
Result<int> half(int v) {
  if (v % 2 != 0) return fail_invalid("odd value {}", v);
  return v / 2;
}

Result<int> quarter(int v) {
  // For 8, half gives 4 and then 2. For 6, half gives 3, the second half fails on "odd value 3",
  // and KV_ASSIGN returns that error at once.
  KV_ASSIGN(int h, half(v));
  KV_ASSIGN(h, half(h));
  return h;
}

TEST(ErrorPropagation, TryMacrosReturnTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid data: odd value 3");
}

// KV_TRY on a const reference can only copy the error out.
Status check_named(const Status& named) {
  KV_TRY(named);
  return {};
}

TEST(ErrorPropagation, TryCopiesTheErrorOfANamedResultAndLeavesItInPlace) {
  const Status named = fail_invalid("kept {}", 1);
  auto r = check_named(named);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid data: kept 1");
  EXPECT_EQ(named.error().to_string(), "invalid data: kept 1");

  // Even on a non-const lvalue, KV_TRY must copy rather than move, so the caller's Status still
  // holds "kept 2".
  Status mutable_named = fail_invalid("kept {}", 2);
  auto forward = [&]() -> Status {
    KV_TRY(mutable_named);
    return {};
  };
  EXPECT_EQ(forward().error().message(), "kept 2");
  EXPECT_EQ(mutable_named.error().message(), "kept 2") << "the caller's error was moved out";
}

}  // namespace
}  // namespace kelvaran
