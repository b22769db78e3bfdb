/*
 * Tests the decimal text files that hold identifiers. parse_decimal_u64 turns trimmed digit text
 * into a u64 and puts the given field name in its errors; read_max_identifier and
 * read_dataset_identifier apply that parse to the store-wide maximum and to a dataset's own
 * identifier file; write_decimal_file replaces a file with bare digits. Each test works in a fresh
 * TempDir.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "store/decimal_file.h"
#include "support/store_fixture.h"

namespace kelvaran {
namespace {

using testing::TempDir;
using testing::text_of;
using testing::write_text;

// Blanks at both ends are trimmed, Unicode spaces included, but none are allowed between digits. A
// sign, a letter or no digits gives the format error. Twenty digits alone do not decide overflow:
// the largest u64 passes, one more is refused, and forty nines are refused the same way.
TEST(StoreDecimalTest, ParsesTrimmedDigitsAndNamesTheFieldInEveryRefusal) {
  struct Case {
    std::string name;
    std::string text;
    bool allow_zero;
    // Absent means the parse must fail with the message in error.
    std::optional<std::uint64_t> value;
    std::string error;
  };
  const Case cases[] = {
      {"plain", "7", false, 7, ""},
      {"trailing line end", "7\n", false, 7, ""},
      {"blanks around", "  7\t", false, 7, ""},
      {"unicode spaces around", "\u00a07\u3000\u2028", false, 7, ""},
      {"largest", "18446744073709551615", false, 18446744073709551615ull, ""},
      {"leading zeros still parse", "007", false, 7, ""},
      {"zero allowed", "0", true, 0, ""},
      {"zero refused", "0", false, std::nullopt, "identifier must be > 0"},
      {"empty", "", true, std::nullopt, "identifier must be a decimal u64 string"},
      {"only blanks", " \n ", true, std::nullopt, "identifier must be a decimal u64 string"},
      {"letter after", "7a", true, std::nullopt, "identifier must be a decimal u64 string"},
      {"sign", "+7", true, std::nullopt, "identifier must be a decimal u64 string"},
      {"inner blank", "7 7", true, std::nullopt, "identifier must be a decimal u64 string"},
      {"two to the 64", "18446744073709551616", true, std::nullopt,
       "identifier exceeds maximum u64 identifier value"},
      {"far too long", std::string(40, '9'), true, std::nullopt,
       "identifier exceeds maximum u64 identifier value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // allow_zero only decides whether 0 passes; every message starts with the field name passed
    // here.
    auto r = parse_decimal_u64("identifier", c.text, c.allow_zero);
    if (c.value) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A missing file reads as 0, just like a file holding 0, so a fresh root has spent no identifiers;
// the trailing CR LF after 12 is trimmed.
TEST(StoreDecimalTest, MaxIdentifierFileReadsAsZeroWhenMissingAndIoWhenNotText) {
  TempDir dir;
  EXPECT_EQ(read_max_identifier(dir.path()).value(), 0u);
  write_text(dir / "max_identifier", "0");
  EXPECT_EQ(read_max_identifier(dir.path()).value(), 0u);
  write_text(dir / "max_identifier", "12\r\n");
  EXPECT_EQ(read_max_identifier(dir.path()).value(), 12u);
  write_text(dir / "max_identifier", "\xff\xfe");
  // These bytes give an Io error, while '1x' below is a format error naming max_identifier.
  EXPECT_EQ(read_max_identifier(dir.path()).error().kind(), ErrorKind::Io);
  write_text(dir / "max_identifier", "1x");
  EXPECT_EQ(read_max_identifier(dir.path()).error().message(),
            "max_identifier must be a decimal u64 string");
  // A file far longer than any number is refused without reading it whole.
  write_text(dir / "max_identifier", std::string(1 << 20, ' ') + "5");
  // A megabyte of blanks before 5 would trim to a valid 5, so this refusal comes from a length
  // limit, not from the digits.
  EXPECT_EQ(read_max_identifier(dir.path()).error().message(),
            "max_identifier must be a decimal u64 string");
}

// Unlike the maximum, a missing identifier file is NotFound with its path, and 0 is refused with
// the same message the parse gives when zero is not allowed.
TEST(StoreDecimalTest, DatasetIdentifierFileMustExistAndBePositive) {
  TempDir dir;
  auto missing = read_dataset_identifier(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(),
            "dataset identifier not found at " + (dir / "identifier").string());
  write_text(dir / "identifier", "0");
  EXPECT_EQ(read_dataset_identifier(dir.path()).error().message(), "identifier must be > 0");
  write_text(dir / "identifier", "3\n");
  EXPECT_EQ(read_dataset_identifier(dir.path()).value(), 3u);
}

TEST(StoreDecimalTest, WritesReplaceTheWholeFileWithBareDigits) {
  TempDir dir;
  const Path path = dir / "max_identifier";
  write_text(path, "123456789 and more text");
  // Writing 1 over a 23-character text leaves exactly '1', so the old bytes are all replaced
  // rather than overlaid.
  ASSERT_TRUE(write_decimal_file(path, 1));
  EXPECT_EQ(text_of(path), "1");
  ASSERT_TRUE(write_decimal_file(path, 18446744073709551615ull));
  EXPECT_EQ(text_of(path), "18446744073709551615");
  // Nothing is left beside it.
  EXPECT_EQ(list_dir(dir.path()).value(), std::vector<std::string>{"max_identifier"});
  // A folder that cannot take the file reports Io and leaves nothing.
  auto bad = write_decimal_file(dir / "no" / "such" / "identifier", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace kelvaran
