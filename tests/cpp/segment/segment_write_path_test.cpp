// Writes keep the header's state words where the header put them, found once
// when the file is mapped.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "segment/data.h"
#include "support/data_segment_files.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr DataSegmentOptions kOptions{.segment_size = 4 * kMiB,
                                      .initial_size = kMiB,
                                      .compress_level = 3,
                                      .compress_type = CompressType::Deflate};

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint64_t> words_at(const std::vector<std::uint8_t>& b, std::uint64_t at) {
  std::vector<std::uint64_t> w;
  for (std::uint64_t i = 0; i < kDataStateWords; ++i) w.push_back(le_at(b, at + 8 * i, 8));
  return w;
}

std::vector<std::uint64_t> encoded(const DataSegment& seg) {
  std::vector<std::uint64_t> w;
  for (std::int64_t v : data_state_words(seg.state().encode(seg.data_start())))
    w.push_back(static_cast<std::uint64_t>(v));
  return w;
}

// A header from a later writer: one more TLV entry (an unknown tag with a
// two-byte value) moves the state area from byte 52 to 57 and the data start
// from 124 to 129. Every kind of write must land in that state area.
TEST(StateWordWrites, LandInTheStateAreaTheHeaderNamesNotTheUsualOne) {
  TempDir dir;
  const auto path = dir / segment_file_name_unsigned(0);
  { ASSERT_TRUE(DataSegment::create(path, 0, kOptions)); }
  std::vector<std::uint8_t> b = file_bytes(path);
  b.insert(b.begin() + 50, {99, 2, 0, 0xAB, 0xCD});
  b.resize(kMiB);
  b[7] = 41 + 5;  // meta_len
  constexpr std::uint64_t kMovedState = 57;
  constexpr std::uint64_t kMovedData = 129;
  for (int i = 0; i < 8; ++i)
    b[kMovedState + 16 + i] = static_cast<std::uint8_t>(kMovedData >> (8 * i));
  write_file(path, b);

  auto opened = DataSegment::open(path, 0, kOptions);
  ASSERT_TRUE(opened) << error_text(opened);
  DataSegment& seg = *opened;
  ASSERT_EQ(seg.data_start(), kMovedData);
  const std::vector<std::uint8_t> record(3000, 7);
  for (std::int64_t ts = 0; ts < 200; ++ts) ASSERT_TRUE(seg.write_record(ts, record, 3));  // seals
  ASSERT_TRUE(seg.write_record(1000, std::vector<std::uint8_t>(300'000, 1), 3));  // own block
  ASSERT_TRUE(seg.write_record(1001, record, 3));
  ASSERT_TRUE(seg.increment_invalid_record_count());
  ASSERT_TRUE(seg.open_block());

  const std::vector<std::uint8_t> after = file_bytes(path);
  EXPECT_EQ(words_at(after, kMovedState), encoded(seg));
  // The bytes of the usual place are the moved header's, as they were.
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 50, after.begin() + 57),
            (std::vector<std::uint8_t>{99, 2, 0, 0xAB, 0xCD, 72, 0}));

  const DataSegmentState state = seg.state();
  ASSERT_TRUE(seg.close());
  auto again = DataSegment::open(path, 0, kOptions);
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(again->state(), state);
  auto last = again->read_record(0, {*state.open_block, 0}, nullptr);
  ASSERT_TRUE(last) << error_text(last);
  EXPECT_EQ(last->timestamp, 1001);
}

}  // namespace
}  // namespace kelvaran::testing
