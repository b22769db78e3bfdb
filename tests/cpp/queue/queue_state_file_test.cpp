// The consumer group state file format: its exact bytes and every check a
// loaded image goes through, in order.
#include "queue/state_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvaran {
namespace {

namespace qsf = queue_state_file;

// Copies the image into Bytes so a test can change, shorten or lengthen it.
Bytes to_bytes(const qsf::Image& img) { return Bytes(img.begin(), img.end()); }

// A negative watermark, a pending entry with retries and a start time, and an acked entry left at
// its defaults; both timestamps rise above the watermark and each other, so decode keeps both.
QueueStateValues two_entries() {
  return QueueStateValues{.processed_ts = -2,
                          .entries = {{.timestamp = 5, .start_time = 0x0102, .retry_count = 3},
                                      {.timestamp = 0x0100, .status = PendingEntry::kAcked}}};
}

TEST(QueueStateFileImage, EncodesHeaderAndEntriesAsGoldenBytes) {
  // clang-format off
  const Bytes golden_head = {
      'Q', 'S', 'T', 'F',                              // magic
      0x01, 0x00, 0x00, 0x00,                          // version 1
      0x08, 0x00,                                      // state length 8
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // processed_ts -2
      0x02, 0x00,                                      // 2 entries
      0x12,                                            // entry size 18
      0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // timestamp 5
      0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // start_time 0x0102
      0x00, 0x03,                                      // pending, 3 retries
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // timestamp 256
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // not running
      0x01, 0x00,                                      // acknowledged
  };
  // clang-format on
  const Bytes b = to_bytes(qsf::encode(two_entries()));
  // The image is 4096 bytes whatever the entry count, and every byte after the last entry is zero.
  ASSERT_EQ(b.size(), 4096u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + golden_head.size()), golden_head);
  for (std::size_t i = golden_head.size(); i < b.size(); ++i) {
    ASSERT_EQ(b[i], 0) << "byte " << i;
  }
}

// The header is 21 bytes, so 21 + 226 × 18 = 4089 and 7 bytes remain; entry 225's retry count is
// the last byte before them, at 4088 = 4096 - 8.
TEST(QueueStateFileImage, FullListLeavesTheLastSevenBytesZero) {
  QueueStateValues v{.processed_ts = 0, .entries = {}};
  for (std::int64_t ts = 1; ts <= 226; ++ts) {
    // The timestamps rise with ts, so they stay in order; setting every field to nonzero values
    // shows that each one survives the round trip.
    v.entries.push_back({.timestamp = -1 - (1LL << 40) + ts * 0x0101010101,
                         .start_time = -1,
                         .status = 1,
                         .retry_count = 0xFF});
  }
  // One below the first timestamp, so every entry rises above the watermark and none is dropped.
  v.processed_ts = v.entries.front().timestamp - 1;
  const Bytes b = to_bytes(qsf::encode(v));
  EXPECT_EQ(load_u16(b.data() + qsf::kCountOffset), 226);
  EXPECT_EQ(b[4096 - 8], 0xFF) << "retry count of entry 225";
  EXPECT_EQ(Bytes(b.end() - 7, b.end()), Bytes(7, 0));
  auto back = qsf::decode(b);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->values, v);
  EXPECT_EQ(back->dropped, 0u);
}

TEST(QueueStateFileImage, DecodeReadsBackWhatEncodeWrote) {
  // The empty list with the smallest int64 watermark checks the lowest possible value and a count
  // of zero.
  const QueueStateValues empty_min{.processed_ts = std::numeric_limits<std::int64_t>::min(),
                                   .entries = {}};
  for (const QueueStateValues& v : {two_entries(), empty_min}) {
    auto back = qsf::decode(to_bytes(qsf::encode(v)));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->values, v);
    EXPECT_EQ(back->dropped, 0u);
  }
}

struct DecodeCase {
  std::string name;
  std::function<void(Bytes&)> mutate;
  ErrorKind kind;
  // For UnsupportedVersion the error carries a number rather than a message, so the expected
  // version is stored here as text.
  std::string message;  // for message kinds; the version for UnsupportedVersion
};

TEST(QueueStateFileImage, DecodeRefusesEachBadFieldWithItsMessage) {
  auto put16 = [](Bytes& b, std::size_t at, std::uint16_t v) { store_le(b.data() + at, v); };
  auto put32 = [](Bytes& b, std::size_t at, std::uint32_t v) { store_le(b.data() + at, v); };
  auto put64 = [](Bytes& b, std::size_t at, std::int64_t v) { store_le(b.data() + at, v); };
  // The byte offset of the second entry, index 1.
  constexpr std::size_t kEntry1 = qsf::kEntriesOffset + qsf::kEntrySize;
  // Where a case spoils two fields, the expected error names the one decode checks first: length,
  // then magic, version, state length, entry size, count, then each entry's status.
  const std::vector<DecodeCase> cases = {
      {"one byte short", [](Bytes& b) { b.pop_back(); }, ErrorKind::InvalidData,
       "invalid queue state file length: 4095"},
      {"one byte long", [](Bytes& b) { b.push_back(0); }, ErrorKind::InvalidData,
       "invalid queue state file length: 4097"},
      {"empty", [](Bytes& b) { b.clear(); }, ErrorKind::InvalidData,
       "invalid queue state file length: 0"},
      {"magic", [](Bytes& b) { b[3] = 'G'; }, ErrorKind::InvalidMagic, ""},
      {"magic before version",
       [&](Bytes& b) {
         b[0] = 'X';
         put32(b, qsf::kVersionOffset, 9);
       },
       ErrorKind::InvalidMagic, ""},
      {"version", [&](Bytes& b) { put32(b, qsf::kVersionOffset, 2); },
       ErrorKind::UnsupportedVersion, "2"},
      {"version keeps its low 16 bits",
       [&](Bytes& b) { put32(b, qsf::kVersionOffset, 0x00070003); }, ErrorKind::UnsupportedVersion,
       "3"},
      {"state length", [&](Bytes& b) { put16(b, qsf::kStateLengthOffset, 9); },
       ErrorKind::InvalidData, "invalid queue state length: 9"},
      {"entry size", [](Bytes& b) { b[qsf::kEntrySizeOffset] = 17; }, ErrorKind::InvalidData,
       "invalid queue pending entry size: 17"},
      {"entry size before count",
       [&](Bytes& b) {
         b[qsf::kEntrySizeOffset] = 0;
         put16(b, qsf::kCountOffset, 0xFFFF);
       },
       ErrorKind::InvalidData, "invalid queue pending entry size: 0"},
      {"count over capacity", [&](Bytes& b) { put16(b, qsf::kCountOffset, 227); },
       ErrorKind::InvalidData, "queue pending length exceeds capacity: 227"},
      {"status", [](Bytes& b) { b[kEntry1 + qsf::kEntryStatusOffset] = 2; }, ErrorKind::InvalidData,
       "invalid queue pending status at entry 1: 2"},
      {"status of an entry out of order",
       [&](Bytes& b) {
         put64(b, kEntry1, 4);
         // The status error wins even though this entry is out of order, so statuses are checked
         // before out-of-order entries are dropped.
         b[kEntry1 + qsf::kEntryStatusOffset] = 9;
       },
       ErrorKind::InvalidData, "invalid queue pending status at entry 1: 9"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = to_bytes(qsf::encode(two_entries()));
    c.mutate(b);
    auto r = qsf::decode(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == ErrorKind::UnsupportedVersion) {
      // Compares the version number carried by the error with the expected text.
      EXPECT_EQ(std::to_string(r.error().version()), c.message);
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// Entries that do not rise above the watermark and the entries kept before
// them are left out and counted; the rest keep their order and fields.
TEST(QueueStateFileImage, DecodeLeavesOutEntriesThatDoNotRise) {
  auto put16 = [](Bytes& b, std::size_t at, std::uint16_t v) { store_le(b.data() + at, v); };
  auto put64 = [](Bytes& b, std::size_t at, std::int64_t v) { store_le(b.data() + at, v); };
  constexpr std::size_t kEntry1 = qsf::kEntriesOffset + qsf::kEntrySize;
  // The entries of two_entries, timestamps 5 and 256, used as the expected survivors.
  const PendingEntry first = two_entries().entries[0];   // timestamp 5
  const PendingEntry second = two_entries().entries[1];  // timestamp 256
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    std::int64_t processed_ts;
    std::vector<PendingEntry> kept;
    std::size_t dropped;
  };
  const std::vector<Case> cases = {
      {"first entry at the watermark",
       [&](Bytes& b) { put64(b, qsf::kProcessedTsOffset, 5); },
       5,
       {second},
       1},
      {"every entry below the watermark",
       [&](Bytes& b) { put64(b, qsf::kProcessedTsOffset, 1000); },
       1000,
       {},
       2},
      {"entry behind its predecessor", [&](Bytes& b) { put64(b, kEntry1, 4); }, -2, {first}, 1},
      {"duplicate entries", [&](Bytes& b) { put64(b, kEntry1, 5); }, -2, {first}, 1},
      {"count reaching into zeros",
       [&](Bytes& b) { put16(b, qsf::kCountOffset, 3); },
       -2,
       {first, second},
       1},
      {"an entry that drops back, then one that rises again",
       [&](Bytes& b) {
         // Entry 1 at 3 is below 5 and dropped; entry 2 at 6 rises above the last kept 5 and is
         // kept, its zero bytes giving default fields.
         put16(b, qsf::kCountOffset, 3);
         put64(b, kEntry1, 3);
         put64(b, kEntry1 + qsf::kEntrySize, 6);
       },
       -2,
       {first, {.timestamp = 6}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = to_bytes(qsf::encode(two_entries()));
    c.mutate(b);
    auto r = qsf::decode(b);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->values, (QueueStateValues{.processed_ts = c.processed_ts, .entries = c.kept}));
    EXPECT_EQ(r->dropped, c.dropped);
  }
}

// Only an empty file or 4096 zero bytes count as unwritten; any other length or any nonzero byte
// counts as written.
TEST(QueueStateFileImage, OnlyWhatACreationLeavesCountsAsUnwritten) {
  const Bytes valid = to_bytes(qsf::encode(two_entries()));
  Bytes zero_header = valid;
  std::fill(zero_header.begin(), zero_header.begin() + qsf::kHeaderSize, 0);
  Bytes one_header_byte = Bytes(4096, 0);
  one_header_byte[qsf::kEntrySizeOffset] = 18;
  Bytes one_tail_byte = Bytes(4096, 0);
  one_tail_byte[4095] = 1;

  EXPECT_TRUE(qsf::is_unwritten(Bytes{}));
  EXPECT_TRUE(qsf::is_unwritten(Bytes(4096, 0)));
  EXPECT_FALSE(qsf::is_unwritten(valid));
  EXPECT_FALSE(qsf::is_unwritten(zero_header)) << "entries behind it were written";
  EXPECT_FALSE(qsf::is_unwritten(one_header_byte));
  EXPECT_FALSE(qsf::is_unwritten(one_tail_byte));
  EXPECT_FALSE(qsf::is_unwritten(Bytes(20, 0x55))) << "what is left of a cut file";
  EXPECT_FALSE(qsf::is_unwritten(Bytes(valid.begin(), valid.begin() + 10)));
  EXPECT_FALSE(qsf::is_unwritten(Bytes(20, 0)));
  // 21 zero bytes cover the header but are not a full image, so they do not count as unwritten.
  EXPECT_FALSE(qsf::is_unwritten(Bytes(21, 0))) << "a short file past the header is a bad length";
  EXPECT_FALSE(qsf::is_unwritten(Bytes(4097, 0)));
}

}  // namespace
}  // namespace kelvaran
