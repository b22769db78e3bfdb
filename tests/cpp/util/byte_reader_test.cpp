/*
 * Tests ByteReader and ByteWriter, which give bounds-checked little-endian loads and stores over a
 * fixed byte view. Any access that reaches past the end, including offset or length arithmetic
 * that would wrap, is refused with an InvalidData error, and a refused write leaves the buffer
 * untouched.
 */
#include "util/byte_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace kelvaran {
namespace {

TEST(ByteReader, LoadsInsideAndRefusesOutside) {
  // Read little-endian, u32(0) is 1, u32(4) is 0x7FFFFFFF, and u64(0) joins them with the second
  // word high.
  const std::array<std::uint8_t, 8> bytes = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  ByteReader r(bytes, "sample");
  EXPECT_EQ(r.u32(0).value(), 1u);
  EXPECT_EQ(r.u32(4).value(), 0x7FFFFFFFu);
  EXPECT_EQ(r.u64(0).value(), 0x7FFFFFFF00000001ull);

  struct Case {
    const char* name;
    std::uint64_t offset;
  };
  // Offset 5 needs bytes 5 to 8, one past the 8-byte view. Max minus 1 plus 4 would wrap to a
  // small number if added unchecked.
  for (const Case c :
       {Case{"one past the end", 5}, Case{"at the end", 8}, Case{"far past the end", 1000},
        Case{"offset that wraps", std::numeric_limits<std::uint64_t>::max() - 1}}) {
    SCOPED_TRACE(c.name);
    auto v = r.u32(c.offset);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), ErrorKind::InvalidData);
  }
  // The label given at construction names the view in the message.
  EXPECT_EQ(r.u32(6).error().to_string(),
            "invalid data: sample: 4 bytes at offset 6 lie outside the 8-byte view");
}

TEST(ByteReader, SpansAndLengthsNeverWrap) {
  const std::array<std::uint8_t, 8> bytes{};
  ByteReader r(bytes);
  // An empty span exactly at the end is inside, and rest(3) leaves 8 minus 3, which is 5 bytes.
  EXPECT_EQ(r.span(8, 0).value().size(), 0u);
  EXPECT_EQ(r.rest(3).value().size(), 5u);
  EXPECT_FALSE(r.rest(9));
  EXPECT_FALSE(r.span(1, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_FALSE(r.span(std::numeric_limits<std::uint64_t>::max(), 2));
}

TEST(ByteWriter, StoresNothingOutsideTheView) {
  std::array<std::uint8_t, 6> bytes{};
  ByteWriter w(bytes, "sample");
  ASSERT_TRUE(w.put_u32(2, 0xAABBCCDD));
  EXPECT_EQ(w.reader().u32(2).value(), 0xAABBCCDDu);
  EXPECT_FALSE(w.put_u32(3, 1));
  EXPECT_FALSE(w.put_bytes(4, std::array<std::uint8_t, 3>{9, 9, 9}));
  // Only the write at 2 landed, low byte first. The refused writes at 3 and 4 changed nothing.
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 6>{0, 0, 0xDD, 0xCC, 0xBB, 0xAA}));
}

}  // namespace
}  // namespace kelvaran
