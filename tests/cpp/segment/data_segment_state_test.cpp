/*
 * Checks how DataSegmentState turns nine 64-bit state words into fields and back, and how it
 * builds segment statistics. The write end is stored as an absolute file position, so decode
 * subtracts the given data start (124) from it to get used bytes. stats() combines the counted
 * records with a start offset passed in by the caller.
 */
#include "segment/data_state.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

namespace kelvaran {
namespace {

// Word 5 holds this when no block is open, as in the fresh state.
constexpr std::int64_t kAllOnes = -1;

TEST(DataSegmentState, WordsRoundTripWithTheWriteEndRelativeToTheDataStart) {
  struct Case {
    const char* name;
    DataSegmentState::Words words;
    DataSegmentState state;
    DataSegmentState::Words written;  // what encoding the decoded state gives back
  };
  const DataSegmentState fresh;
  // In the third case the write end lies below the data start and decodes to zero used, so
  // encoding writes 124 rather than 100.
  const Case cases[] = {
      {"new file",
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 124, 0,
        0, kAllOnes, 0, 0, 0},
       fresh,
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 124, 0,
        0, kAllOnes, 0, 0, 0}},
      {"open block",
       {-5, 9, 124 + 80, 3, 51, 16, 48, 2, 1},
       {.min_timestamp = -5,
        .max_timestamp = 9,
        .used = 80,
        .record_count = 3,
        .raw_bytes = 51,
        .open_block = 16,
        .open_payload = 48,
        .open_count = 2,
        .invalid_count = 1},
       {-5, 9, 124 + 80, 3, 51, 16, 48, 2, 1}},
      {"write end inside the header reads as nothing used",
       {1, 1, 100, 1, 13, kAllOnes, 0, 0, 0},
       {.min_timestamp = 1, .max_timestamp = 1, .used = 0, .record_count = 1, .raw_bytes = 13},
       {1, 1, 124, 1, 13, kAllOnes, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const DataSegmentState decoded = DataSegmentState::decode(c.words, 124);
    EXPECT_EQ(decoded, c.state) << c.name;
    EXPECT_EQ(decoded.encode(124), c.written) << c.name;
  }
}

TEST(DataSegmentState, StatisticsComeFromTheStateAndTheStart) {
  DataSegmentState s;
  s.count_record(7, 10);
  // A smaller timestamp lowers the minimum while the maximum stays 7.
  s.count_record(-2, 0);
  s.used = 64;
  s.invalid_count = 1;
  const SegmentStats stats = s.stats(4096);
  EXPECT_EQ(stats.start_offset, 4096u);
  EXPECT_EQ(stats.record_count, 2u);
  EXPECT_EQ(stats.data_size, 64u);
  // count_record adds 12 to each record's data length: 10 + 12 for the first record and 0 + 12 for
  // the second.
  EXPECT_EQ(stats.uncompressed_size, 10u + 12 + 12);
  EXPECT_EQ(stats.invalid_record_count, 1u);
  EXPECT_EQ(stats.min_timestamp, -2);
  EXPECT_EQ(stats.max_timestamp, 7);
}

}  // namespace
}  // namespace kelvaran
