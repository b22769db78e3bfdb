/*
 * Tests BlockHeader's fixed on-disk layout: four little-endian fields followed by a reserved word,
 * sixteen bytes in all, written at any offset of a buffer and read back. Writing outside the
 * buffer throws InternalFault and changes nothing. Reading outside the view returns an InvalidData
 * error. A read ignores the reserved word and needs only the field bytes.
 */
#include "block.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/fault.h"

namespace kelvaran {
namespace {

// Fills the bytes around the header, so any write outside its sixteen bytes shows.
constexpr std::uint8_t kFill = 0xAA;

TEST(BlockHeader, WrittenAtAnOffsetReadsBackWithTheExactLayout) {
  // Every field holds distinct byte values, so both the field positions and the byte order can be
  // checked.
  const BlockHeader h{.payload_size = 0x01020304,
                      .flags = BlockHeader::kFlagsSingleRecord,
                      .record_count = 0x0506,
                      .uncompressed_size = 0x0708090A};
  constexpr std::size_t kOffset = 5;
  Bytes buf(kOffset + BlockHeader::kSize + 3, kFill);
  BlockHeader::write(h, buf, kOffset);

  // Each field is stored lowest byte first, and the reserved word is written as zeros.
  const Bytes expected = {0x04, 0x03, 0x02, 0x01,   // payload_size
                          0x07, 0x00,               // flags
                          0x06, 0x05,               // record_count
                          0x0A, 0x09, 0x08, 0x07,   // uncompressed_size
                          0x00, 0x00, 0x00, 0x00};  // reserved
  EXPECT_EQ(Bytes(buf.begin() + kOffset, buf.begin() + kOffset + BlockHeader::kSize), expected);
  for (std::size_t i = 0; i < kOffset; ++i) EXPECT_EQ(buf[i], kFill) << i;
  for (std::size_t i = kOffset + BlockHeader::kSize; i < buf.size(); ++i) {
    EXPECT_EQ(buf[i], kFill) << i;
  }

  auto back = BlockHeader::read(buf, kOffset);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, h);
}

TEST(BlockHeader, ReadIgnoresTheReservedWord) {
  Bytes buf(BlockHeader::kSize, 0);
  BlockHeader::write({.payload_size = 9, .flags = 3, .record_count = 2, .uncompressed_size = 40},
                     buf, 0);
  // Damaging the reserved word must not change what a read returns.
  buf[BlockHeader::kReservedOffset] = 0xFF;
  auto h = BlockHeader::read(buf, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(
      *h, (BlockHeader{.payload_size = 9, .flags = 3, .record_count = 2, .uncompressed_size = 40}));
  // Only the twelve field bytes have to be inside the view.
  auto short_view = BlockHeader::read(ByteSpan(buf).first(BlockHeader::kReadSize), 0);
  ASSERT_TRUE(short_view);
  EXPECT_EQ(*short_view, *h);
}

TEST(BlockHeader, WriteThatDoesNotFitIsAnInternalFault) {
  Bytes buf(40, kFill);
  // The offsets are one past the last that fits, the buffer end, far beyond it, and a value where
  // offset plus sixteen wraps past zero, which the bounds check must still refuse.
  const std::uint64_t offsets[] = {buf.size() - BlockHeader::kSize + 1, buf.size(),
                                   buf.size() + 100, std::numeric_limits<std::uint64_t>::max() - 3};
  for (std::uint64_t offset : offsets) {
    EXPECT_THROW(BlockHeader::write({}, buf, offset), InternalFault) << offset;
  }
  EXPECT_EQ(buf, Bytes(40, kFill)) << "nothing may be written by a refused header";
  // The last offset where the header exactly fits is accepted.
  EXPECT_NO_THROW(BlockHeader::write({}, buf, buf.size() - BlockHeader::kSize));
}

TEST(BlockHeader, ReadOutsideTheViewIsInvalidData) {
  const Bytes buf(40, 0);
  // Reads refuse offsets where kReadSize bytes do not fit, including the largest possible offset.
  const std::uint64_t offsets[] = {buf.size() - BlockHeader::kReadSize + 1, buf.size(),
                                   std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t offset : offsets) {
    auto r = BlockHeader::read(buf, offset);
    ASSERT_FALSE(r) << offset;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  }
  EXPECT_TRUE(BlockHeader::read(buf, buf.size() - BlockHeader::kReadSize));
}

}  // namespace
}  // namespace kelvaran
