/*
 * Reads and writes the single-number identifier files. A read takes at most one byte past the
 * 4096-byte limit, maps a missing file to nullopt, refuses oversize or non-UTF-8 content, and
 * leaves parsing to parse_decimal_u64. The parser trims Unicode white space with the small UTF-8
 * decoder, accepts ASCII digits only and checks each step for u64 overflow. Writes go through
 * write_file_atomic.
 */
#include "store/decimal_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>

#include "util/atomic_file.h"

namespace kelvaran {

namespace {

// The identifier files are a few bytes; anything this long is not one and
// is not read whole.
constexpr std::uint64_t kMaxDecimalFileLen = 4096;

// One decoded code point and its length in bytes; nullopt on bad UTF-8.
struct CodePoint {
  char32_t value;
  std::size_t len;
};

std::optional<CodePoint> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // ASCII byte: one byte, its own value.
  if (b0 < 0x80) return CodePoint{b0, 1};
  std::size_t len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    // A continuation byte (10xxxxxx) or 0xF8 and above cannot start a sequence.
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  constexpr char32_t kMinOfLen[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (C0 80 decodes to 0, below 0x80 for two bytes), values above U+10FFFF
  // and UTF-16 surrogates.
  if (cp < kMinOfLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return CodePoint{cp, len};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto cp = decode_at(s, i);
    if (!cp) return false;
    i += cp->len;
  }
  return true;
}

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` is valid UTF-8.
std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto cp = decode_at(s, begin);
    // Stops at the first code point that is not white space; the decoder never fails on the valid
    // input this gets.
    if (!cp || !is_unicode_space(cp->value)) break;
    begin += cp->len;
  }
  // Walk forward, remembering where the last non-space code point ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto cp = decode_at(s, i);
    if (!cp) return s.substr(begin);
    i += cp->len;
    // end moves only past non-space code points, so for "12\n" it stops at 2 and the line end is
    // dropped.
    if (!is_unicode_space(cp->value)) end = i;
  }
  return s.substr(begin, end - begin);
}

// The file as text: Io when unreadable or not UTF-8; nullopt when missing.
// A file too long to be a decimal file fails as one holding a non-digit.
Result<std::optional<std::string>> read_text_file(const Path& path, std::string_view field) {
  // read_file_prefix also reports the whole file's length in file_len, which the check below
  // tests.
  Result<FilePrefix> read = read_file_prefix(path, kMaxDecimalFileLen + 1);
  if (!read) {
    // Only a missing file reads as nullopt; any other Io error is passed on unchanged.
    if (read.error().kind() == ErrorKind::Io && read.error().os_code() == ENOENT) {
      return std::optional<std::string>{};
    }
    return fail(std::move(read).error());
  }
  if (read->file_len > kMaxDecimalFileLen) {
    return fail_invalid("{} must be a decimal u64 string", field);
  }
  std::string text(read->bytes.begin(), read->bytes.end());
  // Checked before parsing, so a file that is not UTF-8 fails as Io rather than as InvalidData.
  if (!is_valid_utf8(text)) {
    return fail(ErrorKind::Io, "stream did not contain valid UTF-8");
  }
  return std::optional<std::string>{std::move(text)};
}

}  // namespace

Result<std::uint64_t> parse_decimal_u64(std::string_view field, std::string_view text,
                                        bool allow_zero) {
  const std::string_view digits = trim_unicode_space(text);
  // Text that is all white space trims to empty and fails here.
  if (digits.empty()) return fail_invalid("{} must be a decimal u64 string", field);
  for (char c : digits) {
    // Tested byte by byte, so non-ASCII digits such as fullwidth ones are refused; leading zeros
    // pass, "007" giving 7.
    if (c < '0' || c > '9') return fail_invalid("{} must be a decimal u64 string", field);
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // For "18446744073709551616", 1844674407370955161 * 10 still fits, but adding 6 overflows and
    // fails.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, d, &value)) {
      return fail_invalid("{} exceeds maximum u64 identifier value", field);
    }
  }
  // "0" and "000" both parse to 0 and fail here unless allowed.
  if (value == 0 && !allow_zero) return fail_invalid("{} must be > 0", field);
  return value;
}

Status write_decimal_file(const Path& path, std::uint64_t value) {
  // "{}" yields plain digits with no sign, padding or line end, matching the file format.
  const std::string text = fmt::format("{}", value);
  return write_file_atomic(
      path, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<std::uint64_t> read_max_identifier(const Path& data_dir) {
  KV_ASSIGN(const std::optional<std::string> text,
            read_text_file(data_dir / kMaxIdentifierFileName, kMaxIdentifierField));
  // A fresh data directory has no file, so its first create takes identifier 1.
  if (!text) return std::uint64_t{0};
  return parse_decimal_u64(kMaxIdentifierField, *text, /*allow_zero=*/true);
}

Result<std::uint64_t> read_dataset_identifier(const Path& dataset_dir, const Path& shown_dir) {
  const Path path = dataset_dir / kIdentifierFileName;
  KV_ASSIGN(const std::optional<std::string> text, read_text_file(path, kIdentifierField));
  if (!text) {
    // The message shows the path under shown_dir, the directory as the caller gave it, when one is
    // given.
    const Path shown = shown_dir.empty() ? path : shown_dir / kIdentifierFileName;
    return fail(ErrorKind::NotFound, "dataset identifier not found at {}", shown.string());
  }
  return parse_decimal_u64(kIdentifierField, *text, /*allow_zero=*/false);
}

}  // namespace kelvaran
