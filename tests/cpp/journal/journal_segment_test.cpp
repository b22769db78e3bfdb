// Journal segment files: the header as written, appends into the pending
// block, sealing, single-record blocks, growth, reads by sequence, reopening
// and the header checks at open.
#include "journal/segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "header.h"
#include "support/data_segment_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace kelvaran {

// Puts a segment into the state a failed growth leaves: open, no view.
class JournalSegmentTestPeer {
 public:
  static void drop_view(JournalSegment& seg) {
    seg.view_ = MmapView();
    seg.file_ = File();
  }
};

namespace testing {
namespace {

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint8_t kLevel = 3;

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t le_at(const Bytes& b, std::uint64_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}

void put_le(Bytes& b, std::uint64_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

void patch(const std::filesystem::path& path, std::uint64_t at, std::uint64_t v, int width) {
  Bytes b = file_bytes(path);
  put_le(b, at, v, width);
  write_bytes(path, b);
}

Bytes le(std::uint64_t v, int width) {
  Bytes out(width);
  put_le(out, 0, v, width);
  return out;
}

Bytes data_of(const std::string& s) { return {s.begin(), s.end()}; }

// Compressible but not constant, so a decode that goes wrong shows.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + (i % 61));
  return v;
}

struct BlockFields {
  std::uint64_t offset, payload, flags, count, uncompressed;
  bool operator==(const BlockFields&) const = default;
};

// The block headers of a file from byte 108 up to `end`.
std::vector<BlockFields> blocks_of(const Bytes& b, std::uint64_t end) {
  std::vector<BlockFields> out;
  for (std::uint64_t at = 108; at + 16 <= end;) {
    BlockFields f{at, le_at(b, at, 4), le_at(b, at + 4, 2), le_at(b, at + 6, 2),
                  le_at(b, at + 8, 4)};
    out.push_back(f);
    at += 16 + f.payload;
  }
  return out;
}

// The state words as stored at bytes 52..107.
JournalSegmentState stored_state(const Bytes& b) { return JournalSegmentState::decode(b).value(); }

JournalSegmentState state_of(std::uint64_t file_length, std::uint64_t write_position,
                             std::uint64_t count, std::uint64_t raw,
                             std::optional<std::uint64_t> pending, std::uint64_t pending_payload,
                             std::uint64_t pending_count) {
  return JournalSegmentState{file_length, write_position,  count,        raw,
                             pending,     pending_payload, pending_count};
}

class JournalSegmentTest : public ::testing::Test {
 protected:
  std::filesystem::path path(std::uint64_t base = 1) const {
    return dir.path() / "data" / segment_file_name_unsigned(base);
  }
  JournalSegment make(std::uint64_t base = 1, std::uint64_t initial = 4096,
                      std::uint64_t max = kMiB, std::uint8_t type = 0) {
    auto seg = JournalSegment::create(path(base), base,
                                      {.segment_size = max,
                                       .initial_size = initial,
                                       .compress_level = kLevel,
                                       .compress_type = static_cast<CompressType>(type)});
    EXPECT_TRUE(seg) << error_text(seg);
    return std::move(*seg);
  }
  static void append(JournalSegment& seg, const Bytes& data) {
    const std::uint64_t next = seg.base_sequence() + seg.record_count();
    Status s = seg.append(next, data);
    ASSERT_TRUE(s) << "sequence " << next << ": " << s.error().to_string();
  }
  static Bytes read(JournalSegment& seg, std::uint64_t sequence) {
    auto r = seg.read(sequence);
    EXPECT_TRUE(r) << error_text(r);
    EXPECT_TRUE(r && r->has_value()) << "sequence " << sequence << " missing";
    return r && *r ? **r : Bytes{};
  }

  TempDir dir;
};

TEST_F(JournalSegmentTest, ANewSegmentHasTheGoldenHeaderAndZerosAfterIt) {
  ManualClock clock;
  ScopedClock scoped(clock);
  JournalSegment seg = make(5, 4096, 3 * kMiB, 1);

  const Bytes b = file_bytes(path(5));
  ASSERT_EQ(b.size(), 4096u);
  Bytes expected = {'K', 'V', 'A', 'R', 1, 0, 3, 41, 0};
  auto put = [&](std::uint64_t v, int width) {
    const Bytes bytes = le(v, width);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  };
  put(1, 1), put(8, 2), put(1'700'000'000'000, 8);
  put(2, 1), put(8, 2), put(5, 8);
  put(3, 1), put(8, 2), put(3 * kMiB, 8);
  put(4, 1), put(1, 2), put(kLevel, 1);
  put(5, 1), put(1, 2), put(1, 1);
  put(56, 2);
  for (std::uint64_t w : std::vector<std::uint64_t>{4096, 108, 0, 0, kAllOnes, 0, 0}) put(w, 8);
  ASSERT_EQ(expected.size(), 108u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 108), expected);
  EXPECT_TRUE(std::all_of(b.begin() + 108, b.end(), [](std::uint8_t x) { return x == 0; }));

  EXPECT_EQ(seg.state(), JournalSegmentState::fresh(4096));
  EXPECT_TRUE(seg.is_clean());
  EXPECT_TRUE(seg.has_writable_view());
  EXPECT_FALSE(seg.read_only());
}

TEST_F(JournalSegmentTest, CreationRefusesBadArguments) {
  struct Case {
    const char* name;
    std::uint64_t base, initial;
    std::uint8_t type;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"base 0", 0, 4096, 0, "invalid data: journal base_sequence must be positive"},
           {"base 2^63", std::uint64_t{1} << 63, 4096, 0,
            "invalid data: journal base_sequence must be positive"},
           {"unknown type", 1, 4096, 2, "invalid data: unknown compress_type 2"},
           {"initial below the header", 1, 107, 0,
            "invalid data: initial journal segment size 107 is smaller than header 108"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        error_text(JournalSegment::create(path(9), c.base,
                                          {.segment_size = kMiB,
                                           .initial_size = c.initial,
                                           .compress_level = kLevel,
                                           .compress_type = static_cast<CompressType>(c.type)})),
        c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(path(9)));
}

TEST_F(JournalSegmentTest, CreationTruncatesAnExistingFile) {
  std::filesystem::create_directories(path().parent_path());
  write_bytes(path(), Bytes(10000, 0xEE));
  JournalSegment seg = make(1, 512);
  const Bytes b = file_bytes(path());
  ASSERT_EQ(b.size(), 512u);
  EXPECT_TRUE(std::all_of(b.begin() + 108, b.end(), [](std::uint8_t x) { return x == 0; }));
}

TEST_F(JournalSegmentTest, RecordsArePackedIntoThePendingBlockWithoutPadding) {
  JournalSegment seg = make(7);
  append(seg, data_of("a"));
  append(seg, {});
  append(seg, data_of("xyz"));

  const Bytes b = file_bytes(path(7));
  const Bytes block(b.begin() + 108, b.begin() + 108 + 16 + 40);
  Bytes expected = {40, 0, 0, 0, 0, 0, 3, 0, 40, 0, 0, 0, 0, 0, 0, 0};
  for (const Bytes& part :
       {le(1, 4), le(7, 8), data_of("a"), le(0, 4), le(8, 8), le(3, 4), le(9, 8), data_of("xyz")}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(block, expected);
  const JournalSegmentState want = state_of(4096, 164, 3, 40, 0, 40, 3);
  EXPECT_EQ(stored_state(b), want);
  EXPECT_EQ(seg.state(), want);
  EXPECT_FALSE(seg.is_clean());

  EXPECT_EQ(read(seg, 7), data_of("a"));
  EXPECT_EQ(read(seg, 8), Bytes{});
  EXPECT_EQ(read(seg, 9), data_of("xyz"));
}

TEST_F(JournalSegmentTest, OnlyTheNextSequenceIsTakenAndARefusalChangesNothing) {
  JournalSegment seg = make(3);
  append(seg, data_of("first"));
  const Bytes before = file_bytes(path(3));
  for (std::uint64_t s : std::vector<std::uint64_t>{3, 5, 0}) {
    Status r = seg.append(s, data_of("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("invalid data: journal sequence {} is not next for segment 3 "
                          "record_count 1",
                          s));
  }
  EXPECT_EQ(file_bytes(path(3)), before);
  EXPECT_EQ(seg.record_count(), 1u);
}

TEST_F(JournalSegmentTest, ReadsOutsideTheSegmentFindNothing) {
  JournalSegment seg = make(10);
  append(seg, data_of("a"));
  append(seg, data_of("b"));
  for (std::uint64_t s :
       std::vector<std::uint64_t>{0, 9, 12, 13, std::uint64_t{1} << 63, kAllOnes}) {
    auto r = seg.read(s);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_FALSE(r->has_value()) << s;
  }
}

TEST_F(JournalSegmentTest, TheFileDoublesFromItsHeaderSizeUpToTheMaximumThenIsFull) {
  JournalSegment seg = make(1, 108, 1024);
  append(seg, Bytes(10, 1));  // 108 + 16 + 22 needs 146 bytes
  EXPECT_EQ(std::filesystem::file_size(path()), 216u);
  EXPECT_EQ(seg.state().file_length, 216u);
  append(seg, Bytes(100, 2));  // 146 + 112 = 258
  EXPECT_EQ(std::filesystem::file_size(path()), 432u);
  while (seg.state().write_position + 112 <= 1024) append(seg, Bytes(100, 3));
  EXPECT_EQ(seg.state().file_length, 1024u);
  EXPECT_EQ(stored_state(file_bytes(path())).file_length, 1024u);

  const Bytes before = file_bytes(path());
  const JournalSegmentState state = seg.state();
  const std::uint64_t next = 1 + seg.record_count();
  for (int attempt = 0; attempt < 2; ++attempt) {
    Status full = seg.append(next, Bytes(100, 4));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind(), ErrorKind::SegmentFull);
  }
  EXPECT_EQ(file_bytes(path()), before);
  EXPECT_EQ(seg.state(), state);
  // A record that still fits is taken.
  const std::uint64_t room = 1024 - seg.state().write_position;
  ASSERT_GE(room, 12u);
  ASSERT_TRUE(seg.append(next, Bytes(room - 12, 5)));
}

TEST_F(JournalSegmentTest, ALargerFileThanTheLimitIsFullAndNeverCutBack) {
  JournalSegment seg = make(1, 2048, 1024);
  while (seg.state().write_position + 112 <= 2048) append(seg, Bytes(100, 1));
  Status full = seg.append(1 + seg.record_count(), Bytes(100, 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::SegmentFull);
  EXPECT_EQ(std::filesystem::file_size(path()), 2048u);
}

class JournalSealTest : public JournalSegmentTest,
                        public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(JournalSealTest, AFullPendingBlockIsSealedInPlaceAndReopensWithTheSameState) {
  JournalSegment seg = make(100, 4096, 4 * kMiB, GetParam());
  std::vector<Bytes> data;
  for (int i = 0; i < 261; ++i) data.push_back(pattern(1000, static_cast<std::uint8_t>(i)));
  for (int i = 0; i < 259; ++i) append(seg, data[i]);  // 259 * 1012 = 262108 bytes
  ASSERT_EQ(seg.state().pending_payload, 262108u);
  append(seg, data[259]);
  append(seg, data[260]);

  const Bytes b = file_bytes(path(100));
  const std::vector<BlockFields> blocks = blocks_of(b, seg.state().write_position);
  ASSERT_EQ(blocks.size(), 2u);
  const std::uint64_t sealed = blocks[0].payload;
  EXPECT_LT(sealed, 262108u);
  EXPECT_EQ(blocks[0], (BlockFields{108, sealed, 3, 259, 262108}));
  EXPECT_EQ(blocks[1], (BlockFields{124 + sealed, 2024, 0, 2, 2024}));
  const JournalSegmentState want = state_of(seg.state().file_length, 124 + sealed + 16 + 2024, 261,
                                            261 * 1012, 16 + sealed, 2024, 2);
  EXPECT_EQ(seg.state(), want);
  EXPECT_EQ(stored_state(b), want);

  // Backwards, then forwards: both blocks serve every record.
  for (int i = 260; i >= 0; --i) EXPECT_EQ(read(seg, 100 + i), data[i]) << i;
  for (int i = 0; i < 261; ++i) EXPECT_EQ(read(seg, 100 + i), data[i]) << i;

  auto reopened = JournalSegment::open_read_write(path(100), 100, {.segment_size = 4 * kMiB});
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(reopened->state(), want);
  EXPECT_EQ(reopened->compress_type(), GetParam());
  EXPECT_EQ(file_bytes(path(100)), b);
  for (int i = 0; i < 261; ++i) EXPECT_EQ(read(*reopened, 100 + i), data[i]) << i;
  append(*reopened, data_of("after reopen"));
  EXPECT_EQ(read(*reopened, 361), data_of("after reopen"));
}

// A read-only segment beside the live writer: the block that was pending when
// the reader opened is sealed by the writer later, and the reader still
// serves every record it knows of.
TEST_P(JournalSealTest, AReaderServesItsPendingRecordsAfterTheWriterSealsThem) {
  JournalSegment seg = make(100, 4096, 4 * kMiB, GetParam());
  std::vector<Bytes> data;
  for (int i = 0; i < 260; ++i) data.push_back(pattern(1000, static_cast<std::uint8_t>(i)));
  for (int i = 0; i < 200; ++i) append(seg, data[i]);
  ASSERT_TRUE(seg.flush());
  auto reader = JournalSegment::open_read_only(path(100), 100, {.segment_size = 4 * kMiB});
  ASSERT_TRUE(reader) << error_text(reader);
  ASSERT_EQ(reader->record_count(), 200u);
  EXPECT_EQ(read(*reader, 250), data[150]);

  for (int i = 200; i < 260; ++i) append(seg, data[i]);  // the 260th seals the block
  ASSERT_EQ(blocks_of(file_bytes(path(100)), seg.state().write_position)[0].flags, 3u);
  for (int i = 199; i >= 0; --i) EXPECT_EQ(read(*reader, 100 + i), data[i]) << i;
  EXPECT_EQ(reader->record_count(), 200u);
}

// The reader's view ends where the file ended when it opened. The writer
// then grows the file and seals the block into a payload that runs past
// that view: the reader still serves the records it knows of, from the
// sealed block, and never the compressed bytes now lying where its raw
// records were.
TEST_P(JournalSealTest, AReaderServesItsPendingRecordsWhenTheSealedBlockOutgrowsItsView) {
  JournalSegment seg = make(100, 4096, 4 * kMiB, GetParam());
  // Half random bytes: the sealed block is about half the raw one, far
  // longer than the reader's view.
  std::vector<Bytes> data;
  std::uint32_t x = 12345;
  for (int i = 0; i < 260; ++i) {
    Bytes d(1000);
    for (std::size_t j = 0; j < d.size(); j += 2) {
      x = x * 1103515245u + 12345u;
      d[j] = static_cast<std::uint8_t>(x >> 16);
    }
    data.push_back(std::move(d));
  }
  for (int i = 0; i < 3; ++i) append(seg, data[i]);
  ASSERT_TRUE(seg.flush());
  auto reader = JournalSegment::open_read_only(path(100), 100, {.segment_size = 4 * kMiB});
  ASSERT_TRUE(reader) << error_text(reader);
  ASSERT_EQ(reader->record_count(), 3u);
  ASSERT_EQ(file_bytes(path(100)).size(), 4096u);

  for (int i = 3; i < 260; ++i) append(seg, data[i]);  // the 260th seals the block
  const std::vector<BlockFields> blocks =
      blocks_of(file_bytes(path(100)), seg.state().write_position);
  ASSERT_EQ(blocks[0].flags, 3u);
  ASSERT_GT(124 + blocks[0].payload, 4096u);
  for (int i = 2; i >= 0; --i) EXPECT_EQ(read(*reader, 100 + i), data[i]) << i;
  EXPECT_EQ(reader->record_count(), 3u);
}

// A kill can land anywhere in a seal. The raw records are overwritten only
// once a whole sealed copy lies past them, so each point the seal can be cut
// at reopens with every record of the block, and a writable open finishes
// the seal.
TEST_P(JournalSealTest, J3AndJ4ASealCutShortAtAnyPointReopensWithEveryRecord) {
  JournalSegment seg = make(100, 4096, 4 * kMiB, GetParam());
  std::vector<Bytes> data;
  for (int i = 0; i < 259; ++i) data.push_back(pattern(1000, static_cast<std::uint8_t>(i)));
  for (const Bytes& d : data) append(seg, d);
  ASSERT_TRUE(seg.flush());
  const Bytes raw = file_bytes(path(100));
  constexpr std::uint64_t kRawLen = 259 * 1012;
  append(seg, Bytes(100, 9));  // does not fit: the block is sealed
  const Bytes done = file_bytes(path(100));
  const BlockFields block = blocks_of(done, seg.state().write_position)[0];
  ASSERT_EQ(block, (BlockFields{108, block.payload, 3, 259, kRawLen}));
  const Bytes compressed(done.begin() + 124, done.begin() + 124 + block.payload);

  // The raw image with the sealed copy staged right behind the raw block,
  // `moved` bytes of it laid over the raw payload and, when `torn_header`,
  // only the payload size of the block header rewritten.
  auto image = [&](std::uint64_t moved, bool torn_header) {
    Bytes b = raw;
    const std::uint64_t staged = 124 + kRawLen;
    put_le(b, staged, block.payload, 4);
    put_le(b, staged + 4, 3, 2);
    put_le(b, staged + 6, 259, 2);
    put_le(b, staged + 8, kRawLen, 4);
    put_le(b, staged + 12, 0, 4);
    std::copy(compressed.begin(), compressed.end(), b.begin() + staged + 16);
    std::copy_n(compressed.begin(), moved, b.begin() + 124);
    if (torn_header) put_le(b, 108, block.payload, 4);
    return b;
  };
  const struct {
    const char* name;
    Bytes file;
    std::size_t pending;  // records left in a pending block
  } cases[] = {
      {"staged, nothing moved", image(0, false), 259},
      {"staged, half moved", image(block.payload / 2, false), 0},
      {"staged, moved whole", image(block.payload, false), 0},
      {"moved whole, header half written", image(block.payload, true), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path(100), c.file);
    {
      auto ro = JournalSegment::open_read_only(path(100), 100, {.segment_size = 4 * kMiB});
      ASSERT_TRUE(ro) << error_text(ro);
      ASSERT_EQ(ro->record_count(), 259u);
      for (int i = 0; i < 259; ++i) EXPECT_EQ(read(*ro, 100 + i), data[i]) << i;
      EXPECT_EQ(file_bytes(path(100)), c.file);
    }
    auto rw = JournalSegment::open_read_write(path(100), 100, {.segment_size = 4 * kMiB});
    ASSERT_TRUE(rw) << error_text(rw);
    ASSERT_EQ(rw->record_count(), 259u);
    EXPECT_EQ(rw->state().pending_count, c.pending);
    if (c.pending == 0) {
      EXPECT_EQ(blocks_of(file_bytes(path(100)), rw->state().write_position),
                std::vector<BlockFields>{block});
    }
    for (int i = 0; i < 259; ++i) EXPECT_EQ(read(*rw, 100 + i), data[i]) << i;
    append(*rw, data_of("after reopen"));
    auto again = JournalSegment::open_read_only(path(100), 100, {.segment_size = 4 * kMiB});
    ASSERT_TRUE(again) << error_text(again);
    EXPECT_EQ(again->state(), rw->state());
    EXPECT_EQ(read(*again, 359), data_of("after reopen"));
    EXPECT_EQ(read(*again, 100), data[0]);
  }
}

// Records that do not compress: the sealed form is longer than the raw
// payload it would replace. A kill after the sealed bytes were laid over the
// raw payload, while the block header still names the raw block, must reopen
// with every record, either from the staged copy or because the seal never
// went ahead. The append that needed the seal asks for room the segment does
// not have, so the file is left exactly as the seal made it.
TEST_P(JournalSealTest, ASealThatCompressionLengthensKeepsItsRecordsThroughAKill) {
  JournalSegment seg = make(100, 4096, 512 << 10, GetParam());
  std::uint64_t x = 0x9E3779B97F4A7C15;
  auto noise = [&x](std::size_t n) {
    Bytes v(n);
    for (auto& b : v) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x >> 32);
    }
    return v;
  };
  const Bytes first = noise(120000);
  const Bytes second = noise(120000);
  append(seg, first);
  append(seg, second);
  constexpr std::uint64_t kRawLen = 2 * (12 + 120000);
  const Bytes before = file_bytes(path(100));
  const Bytes raw_header(before.begin() + 108, before.begin() + 124);
  ASSERT_EQ(le_at(raw_header, 0, 4), kRawLen);

  // Needs the seal first, then more room than the segment can grow to.
  const Status full = seg.append(102, noise(300000));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::SegmentFull);
  EXPECT_EQ(seg.record_count(), 2u);
  EXPECT_EQ(read(seg, 100), first);
  EXPECT_EQ(read(seg, 101), second);

  // The kill: whatever the seal wrote stays, but the block header is the raw
  // one again, as it was before the seal rewrote it.
  Bytes killed = file_bytes(path(100));
  std::copy(raw_header.begin(), raw_header.end(), killed.begin() + 108);
  write_bytes(path(100), killed);
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    auto reopened =
        read_only ? JournalSegment::open_read_only(path(100), 100, {.segment_size = 512 << 10})
                  : JournalSegment::open_read_write(path(100), 100, {.segment_size = 512 << 10});
    ASSERT_TRUE(reopened) << error_text(reopened);
    ASSERT_EQ(reopened->record_count(), 2u);
    EXPECT_EQ(read(*reopened, 100), first);
    EXPECT_EQ(read(*reopened, 101), second);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, JournalSealTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Zstd" : "Deflate"; });

TEST_F(JournalSegmentTest, ARecordOfExactlyTheBlockCapacityIsPendingAndOneByteMoreIsSingle) {
  JournalSegment seg = make(1, 4096, 4 * kMiB);
  const Bytes exact = pattern(262144 - 12, 1);
  const Bytes over = pattern(262144 - 11, 2);
  append(seg, exact);
  std::vector<BlockFields> blocks = blocks_of(file_bytes(path()), seg.state().write_position);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], (BlockFields{108, 262144, 0, 1, 262144}));

  append(seg, over);
  blocks = blocks_of(file_bytes(path()), seg.state().write_position);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].flags, 3u);
  EXPECT_EQ(blocks[1].flags, 7u);
  EXPECT_EQ(blocks[1].count, 1u);
  EXPECT_EQ(blocks[1].uncompressed, 262145u);
  EXPECT_FALSE(seg.state().pending_block);
  EXPECT_EQ(seg.state().raw_bytes, 262144u + 262145u);

  append(seg, data_of("small"));
  EXPECT_EQ(read(seg, 1), exact);
  EXPECT_EQ(read(seg, 2), over);
  EXPECT_EQ(read(seg, 3), data_of("small"));
  auto reopened = JournalSegment::open_read_only(path(), 1, {.segment_size = 4 * kMiB});
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_EQ(reopened->state(), seg.state());
  EXPECT_EQ(read(*reopened, 2), over);
}

TEST_F(JournalSegmentTest, RecordsOverTheLimitAreRefused) {
  JournalSegment seg = make();
  Status r = seg.append(1, Bytes(kJournalMaxRecordData + 1));
  EXPECT_EQ(r ? std::string() : r.error().to_string(),
            "invalid data: journal record of 4194305 bytes exceeds the 4194304-byte limit");
  EXPECT_EQ(seg.record_count(), 0u);
}

TEST_F(JournalSegmentTest, ASegmentWithoutAViewIsMappedAgainByTheNextAppendAndRead) {
  JournalSegment seg = make(1, 256);
  append(seg, data_of("one"));
  JournalSegmentTestPeer::drop_view(seg);
  EXPECT_FALSE(seg.has_view());
  auto r = seg.read(1);
  ASSERT_TRUE(r && *r) << error_text(r);
  EXPECT_EQ(**r, data_of("one"));

  JournalSegmentTestPeer::drop_view(seg);
  append(seg, Bytes(300, 7));  // also needs the file to grow
  EXPECT_TRUE(seg.has_writable_view());
  EXPECT_EQ(seg.state().file_length, 512u);
  JournalSegmentTestPeer::drop_view(seg);
  append(seg, data_of("three"));
  EXPECT_EQ(read(seg, 2), Bytes(300, 7));
  EXPECT_EQ(stored_state(file_bytes(path())), seg.state());
}

TEST_F(JournalSegmentTest, FlushKeepsTheCleanFlagForTheLogToSet) {
  JournalSegment seg = make();
  append(seg, data_of("x"));
  EXPECT_FALSE(seg.is_clean());
  ASSERT_TRUE(seg.flush());
  EXPECT_FALSE(seg.is_clean());
  seg.set_clean(true);
  EXPECT_TRUE(seg.is_clean());
}

// ---- Header checks at open ----

TEST_F(JournalSegmentTest, OpenChecksTheHeaderInOrder) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"truncated", [](Bytes& b) { b.resize(107); },
       "invalid data: journal segment header truncated"},
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "invalid file magic: expected b\"KVAR\""},
      {"file type 1", [](Bytes& b) { b[6] = 1; }, "invalid data: unexpected journal file_type 1"},
      {"state length past the file", [](Bytes& b) { put_le(b, 7, 0xFFFF, 2); },
       "invalid data: journal segment state length truncated"},
      {"state length 55", [](Bytes& b) { put_le(b, 50, 55, 2); },
       "invalid data: journal state_length 55 is smaller than 56"},
      {"state past the file", [](Bytes& b) { put_le(b, 50, 0xFFFF, 2); },
       "invalid data: journal state truncated"},
      {"meta_len below an entry", [](Bytes& b) { put_le(b, 7, 2, 2), put_le(b, 11, 56, 2); },
       "invalid data: journal base_sequence meta missing"},
      {"entry overruns the area", [](Bytes& b) { put_le(b, 43, 10, 2); },
       "invalid data: journal meta TLV truncated"},
      {"no base sequence", [](Bytes& b) { b[20] = 9; },
       "invalid data: journal base_sequence meta missing"},
      {"no file size", [](Bytes& b) { b[31] = 9; }, "invalid data: journal file_size meta missing"},
      {"no level", [](Bytes& b) { b[42] = 9; },
       "invalid data: journal compress_level meta missing"},
      {"no type", [](Bytes& b) { b[46] = 9; }, "invalid data: journal compress_type meta missing"},
      {"type 2", [](Bytes& b) { b[49] = 2; }, "invalid data: unknown compress_type 2"},
      {"another base", [](Bytes& b) { put_le(b, 23, 6, 8); },
       "invalid data: journal segment base_sequence mismatch: expected 5, got 6"},
  };
  { JournalSegment seg = make(5); }
  const Bytes fresh = file_bytes(path(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = fresh;
    c.damage(b);
    write_bytes(path(5), b);
    EXPECT_EQ(error_text(JournalSegment::open_read_write(path(5), 5, {.segment_size = kMiB})),
              c.error);
    EXPECT_EQ(error_text(JournalSegment::open_read_only(path(5), 5, {.segment_size = kMiB})),
              c.error);
  }
}

TEST_F(JournalSegmentTest, ANewerVersionIsReadWithAWarning) {
  { JournalSegment seg = make(5); }
  patch(path(5), 4, 2, 2);
  LogCapture logs;
  auto seg = JournalSegment::open_read_write(path(5), 5, {.segment_size = kMiB});
  ASSERT_TRUE(seg) << error_text(seg);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "kelvaran::journal::segment");
  EXPECT_EQ(records[0].message, "Journal segment has version 2 but current version is 1");
}

TEST_F(JournalSegmentTest, TheHeadersMaxSizeRaisesAConfiguredSmallerOne) {
  { JournalSegment seg = make(5, 4096, 3 * kMiB); }
  auto seg = JournalSegment::open_read_write(path(5), 5, {.segment_size = kMiB});
  ASSERT_TRUE(seg) << error_text(seg);
  EXPECT_EQ(seg->max_size(), 3 * kMiB);
  auto larger = JournalSegment::open_read_only(path(5), 5, {.segment_size = 8 * kMiB});
  EXPECT_EQ(larger->max_size(), 8 * kMiB);
}

// A later version's header with more TLV (or state) bytes than the fixed
// layout overlaps the area a writable open rewrites; only reading is safe.
TEST_F(JournalSegmentTest, AHeaderLongerThanTheFixedLayoutOpensOnlyForReading) {
  { JournalSegment seg = make(5, 1024); }
  const Bytes fresh = file_bytes(path(5));
  Bytes longer_meta(fresh.begin(), fresh.begin() + 50);
  put_le(longer_meta, 7, 45, 2);
  for (std::uint8_t x : {9, 1, 0, 0, 56, 0}) longer_meta.push_back(x);
  longer_meta.resize(1024);
  Bytes longer_state = fresh;
  put_le(longer_state, 50, 64, 2);

  for (const Bytes& b : {longer_meta, longer_state}) {
    write_bytes(path(5), b);
    auto rw = JournalSegment::open_read_write(path(5), 5, {.segment_size = kMiB});
    ASSERT_FALSE(rw);
    EXPECT_NE(rw.error().message().find("more than the 41 and 56 this version can rewrite"),
              std::string::npos)
        << rw.error().to_string();
    auto ro = JournalSegment::open_read_only(path(5), 5, {.segment_size = kMiB});
    ASSERT_TRUE(ro) << error_text(ro);
    EXPECT_EQ(ro->record_count(), 0u);
    EXPECT_EQ(file_bytes(path(5)), b);
  }
}

TEST(JournalHeaderNeverWrittenTest, J1RecognisesTheFilesAnInterruptedCreationLeaves) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool never_written;
  };
  Bytes header(108);
  encode_journal_header(header, HeaderMeta{.start_key = 1}, JournalSegmentState::fresh(108));
  Bytes zero_prefix_then_data(kNeverWrittenProbeLen);
  zero_prefix_then_data[200] = 1;
  for (const Case& c : std::vector<Case>{
           {"empty", {}, true},
           {"shorter than the prefix", {'K', 'V', 'A', 'R', 1, 0, 3, 41}, true},
           {"prefix all zero", Bytes(9), true},
           {"zero-filled initial size", Bytes(4096), true},
           {"one byte set in the prefix", {0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
           {"a zero prefix with bytes set behind it", zero_prefix_then_data, false},
           {"a written header", header, false},
       }) {
    EXPECT_EQ(header_never_written(c.bytes), c.never_written) << c.name;
  }
}

// ---- Recovery at open ----

// Ten sequences from 10: four 65524-byte records filling a sealed block
// (4 * 65536 = 262144 raw bytes), then three 20-byte records in the pending
// block after it.
class JournalRecoveryTest : public JournalSegmentTest {
 protected:
  static constexpr std::uint64_t kBase = 10;

  void SetUp() override {
    JournalSegment seg = make(kBase, 1024, kMiB, type);
    // Runs of one byte each keep the sealed block, and so the sweeps, small.
    for (int i = 0; i < 4; ++i)
      records.push_back(Bytes(65524, static_cast<std::uint8_t>(17 * (i + 1))));
    for (int i = 0; i < 3; ++i) records.push_back(pattern(20, static_cast<std::uint8_t>(100 + i)));
    for (const Bytes& r : records) append(seg, r);
    sealed_len = blocks_of(file_bytes(path(kBase)), seg.state().write_position)[0].payload;
    pending_at = 124 + sealed_len;
    end = pending_at + 16 + 3 * 32;
    ASSERT_EQ(seg.state().write_position, end);
    ASSERT_TRUE(seg.flush());
    good = file_bytes(path(kBase));
  }

  std::uint64_t record_at(int pending_index) const { return pending_at + 16 + 32 * pending_index; }

  // The records a segment serves, in order, stopping at the first missing.
  static std::vector<Bytes> served(JournalSegment& seg) {
    std::vector<Bytes> out;
    for (std::uint64_t s = kBase;; ++s) {
      auto r = seg.read(s);
      if (!r || !*r) break;
      out.push_back(**r);
    }
    return out;
  }

  std::uint8_t type = 0;
  std::vector<Bytes> records;
  std::uint64_t sealed_len = 0, pending_at = 0, end = 0;
  Bytes good;
};

TEST_F(JournalRecoveryTest, J5AndJ6DamagedBlocksAreCutBackToTheLastConsistentRecord) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::size_t kept;         // records served after the open
    std::uint64_t pending;    // records in the rebuilt pending block
    std::uint64_t write_pos;  // relative to the pending block's header
  };
  const std::uint64_t p = pending_at;
  const auto at = [&](int i) { return record_at(i); };
  const std::vector<Case> cases = {
      {"intact", [](Bytes&) {}, 7, 3, 16 + 96},
      {"torn inside the last record's data", [&](Bytes& b) { b.resize(at(2) + 12 + 5); }, 6, 2,
       16 + 64},
      {"torn inside a record header", [&](Bytes& b) { b.resize(at(1) + 5); }, 5, 1, 16 + 32},
      {"torn before one pending record is whole", [&](Bytes& b) { b.resize(at(0) + 20); }, 4, 0, 0},
      {"torn inside the sealed block", [&](Bytes& b) { b.resize(p - 3); }, 0, 0, 108 - p},
      {"sealed payload damaged", [&](Bytes& b) { b[124 + sealed_len / 2] ^= 0x40; }, 0, 0, 108 - p},
      {"sealed record count damaged", [&](Bytes& b) { put_le(b, 108 + 6, 5, 2); }, 0, 0, 108 - p},
      {"sealed block claims more than a pending block holds",
       [&](Bytes& b) { put_le(b, 108 + 8, 262145, 4); }, 0, 0, 108 - p},
      {"flags that are not written", [&](Bytes& b) { put_le(b, p + 4, 1, 2); }, 4, 0, 0},
      {"pending payload size runs past the file", [&](Bytes& b) { put_le(b, p, 40000, 4); }, 7, 3,
       16 + 96},
      {"pending payload size short", [&](Bytes& b) { put_le(b, p, 64, 4); }, 7, 3, 16 + 96},
      {"pending record count high", [&](Bytes& b) { put_le(b, p + 6, 4, 2); }, 7, 3, 16 + 96},
      // What a kill before the block's first header write leaves: the
      // records behind it may be half written, so none is taken.
      {"pending header all zero",
       [&](Bytes& b) { std::fill(b.begin() + p, b.begin() + p + 16, 0); }, 4, 0, 0},
      {"sequence damaged mid-block", [&](Bytes& b) { b[at(1) + 4] ^= 0x01; }, 5, 1, 16 + 32},
      {"length damaged mid-block", [&](Bytes& b) { put_le(b, at(1), 20 + 64, 4); }, 5, 1, 16 + 32},
      {"length of the last record damaged", [&](Bytes& b) { put_le(b, at(2), 20 + 8, 4); }, 6, 2,
       16 + 64},
      {"state words disagree",
       [&](Bytes& b) { put_le(b, 52 + 16, 99, 8), put_le(b, 52 + 8, 5000, 8); }, 7, 3, 16 + 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.damage(b);
    write_bytes(path(kBase), b);

    auto seg = JournalSegment::open_read_write(path(kBase), kBase, {.segment_size = kMiB});
    ASSERT_TRUE(seg) << error_text(seg);
    const std::vector<Bytes> want(records.begin(), records.begin() + c.kept);
    EXPECT_EQ(served(*seg), want);
    const std::uint64_t write_pos = p + c.write_pos;
    std::uint64_t raw = 0;
    for (const Bytes& r : want) raw += 12 + r.size();
    const JournalSegmentState expected =
        c.pending > 0
            ? state_of(b.size(), write_pos, c.kept, raw, p - 108, 32 * c.pending, c.pending)
            : state_of(b.size(), write_pos, c.kept, raw, std::nullopt, 0, 0);
    EXPECT_EQ(seg->state(), expected);
    const Bytes after = file_bytes(path(kBase));
    EXPECT_EQ(stored_state(after), expected);
    if (c.pending > 0) {
      EXPECT_EQ(blocks_of(after, write_pos).back(),
                (BlockFields{p, 32 * c.pending, 0, c.pending, 32 * c.pending}));
    }

    // The next append lands at the rebuilt write position, over whatever
    // was dropped, and the segment reopens with it.
    append(*seg, data_of("next"));
    EXPECT_EQ(read(*seg, kBase + c.kept), data_of("next"));
    auto again = JournalSegment::open_read_only(path(kBase), kBase, {.segment_size = kMiB});
    ASSERT_TRUE(again) << error_text(again);
    EXPECT_EQ(again->state(), seg->state());
    EXPECT_EQ(served(*again).size(), c.kept + 1);
  }
}

// The type byte is the header's, not a block's: cutting back at the first
// sealed block would drop every record, so both opens refuse the file and
// leave it as it was.
TEST_F(JournalRecoveryTest, J6AFlippedCompressionTypeFailsTheOpenAndLeavesTheFile) {
  Bytes b = good;
  b[49] ^= 0x01;  // zstd (0) reads as raw DEFLATE (1)
  write_bytes(path(kBase), b);
  const std::string want =
      "invalid data: journal compress_type 1 does not decode its blocks; they decode as 0";
  EXPECT_EQ(error_text(JournalSegment::open_read_write(path(kBase), kBase, {.segment_size = kMiB})),
            want);
  EXPECT_EQ(error_text(JournalSegment::open_read_only(path(kBase), kBase, {.segment_size = kMiB})),
            want);
  EXPECT_EQ(file_bytes(path(kBase)), b);
}

TEST_F(JournalRecoveryTest, J5AReadOnlyOpenRebuildsInMemoryAndServesTheSalvagedRecords) {
  Bytes torn = good;
  torn.resize(record_at(2) + 12 + 5);
  write_bytes(path(kBase), torn);

  auto seg = JournalSegment::open_read_only(path(kBase), kBase, {.segment_size = kMiB});
  ASSERT_TRUE(seg) << error_text(seg);
  EXPECT_TRUE(seg->read_only());
  EXPECT_FALSE(seg->has_writable_view());
  EXPECT_EQ(seg->state(), state_of(torn.size(), pending_at + 16 + 64, 6, 4 * 65536 + 2 * 32,
                                   pending_at - 108, 64, 2));
  // The file's own pending header still claims three records.
  EXPECT_EQ(served(*seg), std::vector<Bytes>(records.begin(), records.begin() + 6));
  EXPECT_EQ(file_bytes(path(kBase)), torn);

  Status grow = seg->append(kBase + 6, Bytes(100, 1));
  EXPECT_EQ(grow ? std::string() : grow.error().to_string(),
            "invalid data: read-only journal segment cannot expand");
  EXPECT_EQ(error_text(seg->persist_state()),
            "invalid data: read-only journal segment cannot be modified");

  write_bytes(path(kBase), good);
  auto intact = JournalSegment::open_read_only(path(kBase), kBase, {.segment_size = kMiB});
  ASSERT_TRUE(intact) << error_text(intact);
  Status write = intact->append(kBase + 7, data_of("x"));
  EXPECT_EQ(write ? std::string() : write.error().to_string(),
            "invalid data: read-only journal segment cannot be modified");
  EXPECT_EQ(file_bytes(path(kBase)), good);
}

// ---- Kill points of an append ----

// The writes of one append, in the order it makes them; a kill leaves the
// ones before it done. A new block's header is cleared first and written
// last; the data is written after the record's length and sequence.
enum class KilledAfter { Nothing, HeaderCleared, RecordHead, HalfData, Data, BlockHeader, State };

struct KillScenario {
  const char* name;
  std::uint64_t base;
  std::vector<Bytes> earlier;  // appended before the one the kill interrupts
  Bytes record;
};

// A record whose sequence 65536 makes its length and sequence words read
// as a raw block header (flags 0, one record), with data that holds a record
// of that sequence for such a header: what lies behind a pending block must
// never be read as blocks.
Bytes record_that_reads_as_a_block() {
  Bytes b(24, 0);
  put_le(b, 4, 12, 4);
  put_le(b, 8, 65536, 8);
  const std::string bogus = "BOGUSREC";
  std::copy(bogus.begin(), bogus.end(), b.begin() + 16);
  return b;
}

// Each file an append killed at each point leaves, built by hand from the
// file before the append and the file after it. A reopen keeps the record
// only once its block header counts it, and every record served, writable
// or read-only, is one that was appended, byte for byte.
TEST_F(JournalSegmentTest, J2AndJ3AnAppendKilledAtAnyPointNeverSurfacesARecordNotWhollyWritten) {
  const std::vector<KillScenario> scenarios = {
      {"first record of a new segment", 1, {}, Bytes(107, 0x5A)},
      {"first record of the block after a seal",
       10,
       {Bytes(65524, 17), Bytes(65524, 34), Bytes(65524, 51), Bytes(65524, 68)},
       pattern(40, 7)},
      {"a record added to the pending block", 1, {pattern(30, 1), pattern(30, 2)}, pattern(50, 3)},
      {"a record whose words read as a block header",
       65534,
       {pattern(30, 1), pattern(30, 2)},
       record_that_reads_as_a_block()},
  };
  const std::vector<KilledAfter> kills = {KilledAfter::Nothing,    KilledAfter::HeaderCleared,
                                          KilledAfter::RecordHead, KilledAfter::HalfData,
                                          KilledAfter::Data,       KilledAfter::BlockHeader,
                                          KilledAfter::State};
  for (const KillScenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    std::filesystem::remove_all(dir.path() / "data");
    Bytes before, after;
    JournalSegmentState prev_state, next_state;
    {
      JournalSegment seg = make(sc.base);
      for (const Bytes& r : sc.earlier) append(seg, r);
      prev_state = seg.state();
      before = file_bytes(path(sc.base));
      append(seg, sc.record);
      next_state = seg.state();
      after = file_bytes(path(sc.base));
    }
    before.resize(after.size(), 0);
    const bool new_block = prev_state.pending_block != next_state.pending_block;
    const std::uint64_t header_at = 108 + *next_state.pending_block;
    const std::uint64_t record_at = next_state.write_position - 12 - sc.record.size();
    const std::uint64_t data_at = record_at + 12;
    const auto take = [&](Bytes& b, std::uint64_t from, std::uint64_t to) {
      std::copy(after.begin() + from, after.begin() + to, b.begin() + from);
    };
    // The open rebuilds the state words from the blocks whatever they say,
    // so the ones before the append serve until its last write.
    Bytes start = after;
    std::copy(before.begin() + 52, before.begin() + 108, start.begin() + 52);
    std::copy(before.begin() + header_at, before.begin() + next_state.write_position,
              start.begin() + header_at);

    for (const KilledAfter kill : kills) {
      if (kill == KilledAfter::HeaderCleared && !new_block) continue;
      SCOPED_TRACE(static_cast<int>(kill));
      Bytes b = start;
      if (kill >= KilledAfter::HeaderCleared && new_block) {
        std::fill(b.begin() + header_at, b.begin() + header_at + 16, 0);
      }
      if (kill >= KilledAfter::RecordHead) take(b, record_at, data_at);
      if (kill >= KilledAfter::HalfData) take(b, data_at, data_at + sc.record.size() / 2);
      if (kill >= KilledAfter::Data) take(b, data_at, next_state.write_position);
      if (kill >= KilledAfter::BlockHeader) take(b, header_at, header_at + 16);
      if (kill >= KilledAfter::State) take(b, 52, 108);
      if (kill == KilledAfter::State) {
        ASSERT_EQ(b, after);
      }

      std::vector<Bytes> want = sc.earlier;
      if (kill >= KilledAfter::BlockHeader) want.push_back(sc.record);
      const auto served = [&](JournalSegment& seg) {
        std::vector<Bytes> out;
        for (std::uint64_t i = 0; i <= want.size(); ++i) {
          auto r = seg.read(sc.base + i);
          EXPECT_TRUE(r) << error_text(r);
          if (r && *r) out.push_back(**r);
        }
        return out;
      };
      std::filesystem::remove(path(sc.base));
      write_bytes(path(sc.base), b);
      {
        auto ro = JournalSegment::open_read_only(path(sc.base), sc.base, {.segment_size = kMiB});
        ASSERT_TRUE(ro) << error_text(ro);
        EXPECT_EQ(served(*ro), want);
      }
      auto rw = JournalSegment::open_read_write(path(sc.base), sc.base, {.segment_size = kMiB});
      ASSERT_TRUE(rw) << error_text(rw);
      EXPECT_EQ(served(*rw), want);
      EXPECT_EQ(rw->record_count(), want.size());
      // The next append takes the sequence the lost record had, and the
      // segment reopens with exactly what was kept and that record.
      append(*rw, data_of("next"));
      want.push_back(data_of("next"));
      ASSERT_TRUE(rw->flush());
      auto again = JournalSegment::open_read_only(path(sc.base), sc.base, {.segment_size = kMiB});
      ASSERT_TRUE(again) << error_text(again);
      EXPECT_EQ(served(*again), want);
    }
  }
}

// Every truncation and every single bit flip of a small segment opens (when
// the damage lies past the header) and serves every record that lies wholly
// before the damage exactly; no read crashes, and a block the codec can
// check (zstd frames carry a checksum) serves its records exactly or not
// at all. Raw record bytes and raw DEFLATE streams carry no checksum, so
// flips inside them are only required not to disturb the records before.
class JournalDamageSweepTest : public JournalRecoveryTest,
                               public ::testing::WithParamInterface<std::uint8_t> {
 protected:
  void SetUp() override {
    type = GetParam();
    JournalRecoveryTest::SetUp();
    for (int i = 0; i < 4; ++i) safe_end.push_back(pending_at);
    for (int i = 0; i < 3; ++i) safe_end.push_back(record_at(i) + 32);
    // The used area and a little unused space: the file has grown to hold
    // the pending block before its seal, far more than the damage needs.
    good.resize(end + 64);
  }

  // Opens the damaged bytes both ways and checks what they serve. `damage`
  // is the first byte that differs from the good file.
  void check(const Bytes& damaged, std::uint64_t damage, bool truncated) {
    // A new file each time: truncating one whose pages the last round
    // dirtied through its mapping can wait on their writeback.
    std::filesystem::remove(path(kBase));
    write_bytes(path(kBase), damaged);
    auto ro = JournalSegment::open_read_only(path(kBase), kBase, {.segment_size = kMiB});
    if (damage >= 108) {
      ASSERT_TRUE(ro) << error_text(ro);
    }
    if (ro) check_served(*ro, damage, truncated);
    auto rw = JournalSegment::open_read_write(path(kBase), kBase, {.segment_size = kMiB});
    if (damage >= 108) {
      ASSERT_TRUE(rw) << error_text(rw);
    }
    if (!rw) return;
    check_served(*rw, damage, truncated);
    const std::uint64_t next = kBase + rw->record_count();
    ASSERT_TRUE(rw->append(next, data_of("after"))) << "damage at " << damage;
    EXPECT_EQ(read(*rw, next), data_of("after"));
  }

  void check_served(JournalSegment& seg, std::uint64_t damage, bool truncated) {
    const bool checked_block = type == 0 && damage >= 108 && damage < pending_at;
    const bool in_pending_sizes = !truncated && damage >= pending_at && damage < pending_at + 16 &&
                                  (damage < pending_at + 4 || damage >= pending_at + 6);
    const bool in_state_words = !truncated && damage >= 52 && damage < 108;
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto r = seg.read(kBase + i);
      const bool must_serve = safe_end[i] <= damage || in_state_words || in_pending_sizes;
      if (must_serve) {
        ASSERT_TRUE(r && *r) << "record " << i << " lost, damage at " << damage << ": "
                             << error_text(r);
      }
      if (!r || !*r) continue;
      const bool exact =
          must_serve || truncated || checked_block || (damage >= pending_at && i < 4);
      if (exact) {
        EXPECT_EQ(**r, records[i]) << "record " << i << ", damage at " << damage;
      }
    }
  }

  std::vector<std::uint64_t> safe_end;
};

TEST_P(JournalDamageSweepTest, EveryTruncationOpensWithTheRecordsBeforeTheCut) {
  for (std::uint64_t len = 0; len < end; ++len) {
    SCOPED_TRACE(len);
    check(Bytes(good.begin(), good.begin() + len), len, true);
  }
}

TEST_P(JournalDamageSweepTest, EveryBitFlipOpensWithTheRecordsBeforeTheDamage) {
  for (std::uint64_t bit = 0; bit < end * 8; ++bit) {
    SCOPED_TRACE(bit);
    Bytes b = good;
    b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    check(b, bit / 8, false);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, JournalDamageSweepTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Zstd" : "Deflate"; });

}  // namespace
}  // namespace testing
}  // namespace kelvaran
