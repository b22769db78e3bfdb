// Opening a consumer group's state file: creation, every check of an existing
// file, the repair done at load, files left by an interrupted creation, what
// is never replaced, and a sweep of damaged files.
#include "queue/consumer_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvaran {
namespace {

namespace fs = std::filesystem;
namespace qsf = queue_state_file;

// processed_ts 10: a running entry, an acknowledged one behind it, a
// released one, with retries.
QueueStateValues small_state() {
  return QueueStateValues{
      .processed_ts = 10,
      .entries = {{.timestamp = 12, .start_time = 1'700'000'000, .retry_count = 1},
                  {.timestamp = 15, .status = PendingEntry::kAcked},
                  {.timestamp = 20, .retry_count = 255}}};
}

Bytes image_of(const QueueStateValues& v) {
  const qsf::Image img = qsf::encode(v);
  return Bytes(img.begin(), img.end());
}

// What a loaded state must always satisfy.
void expect_sound(const ConsumerState& s) {
  const auto entries = s.pending_entries();
  ASSERT_LE(entries.size(), ConsumerState::kCapacity);
  std::int64_t previous = s.processed_ts();
  for (const PendingEntry& e : entries) {
    EXPECT_GT(e.timestamp, previous);
    EXPECT_TRUE(e.status == PendingEntry::kPending || e.status == PendingEntry::kAcked);
    if (e.status == PendingEntry::kPending) {
      EXPECT_EQ(e.start_time, 0) << "released at load";
    }
    previous = e.timestamp;
  }
  if (!entries.empty()) {
    EXPECT_EQ(entries.front().status, PendingEntry::kPending);
  }
}

class QueueStateOpenTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "queue" / "group-1"; }

  void put_file(const Bytes& b) const {
    fs::create_directories(path().parent_path());
    // A new file rather than a truncated one: truncating a file with data
    // makes some file systems write it back at close, which the sweep below
    // would pay thousands of times.
    fs::remove(path());
    std::ofstream f(path(), std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Bytes file_bytes() const {
    std::ifstream f(path(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  ConsumerState open(std::int64_t start = 0) const {
    auto s = ConsumerState::open_or_create(path(), start);
    if (!s) ADD_FAILURE() << s.error().to_string();
    return std::move(s).value();
  }

  testing::TempDir dir_;
};

TEST_F(QueueStateOpenTest, CreatesTheFileAndItsFoldersWithTheStartWatermark) {
  const ConsumerState s = open(-7);
  EXPECT_EQ(s.processed_ts(), -7);
  EXPECT_TRUE(s.pending_entries().empty());
  EXPECT_TRUE(s.is_clean());
  EXPECT_FALSE(s.flush_scheduled());
  EXPECT_EQ(s.path(), path());

  // clang-format off
  const Bytes head = {'Q', 'S', 'T', 'F', 1, 0, 0, 0, 8, 0,
                      0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // -7
                      0, 0, 18};
  // clang-format on
  Bytes expected(4096, 0);
  std::copy(head.begin(), head.end(), expected.begin());
  EXPECT_EQ(file_bytes(), expected);
}

TEST_F(QueueStateOpenTest, AnExistingFileKeepsItsOwnWatermark) {
  { open(42); }
  EXPECT_EQ(open(99).processed_ts(), 42);
  EXPECT_EQ(open(std::numeric_limits<std::int64_t>::min()).processed_ts(), 42);
}

TEST_F(QueueStateOpenTest, ACleanFileLoadsWithoutBeingWritten) {
  QueueStateValues v{.processed_ts = 3, .entries = {{.timestamp = 4}, {.timestamp = 9}}};
  Bytes b = image_of(v);
  b[4000] = 0xAB;  // past the entries; only a write of the image would clear it
  put_file(b);
  const ConsumerState s = open();
  EXPECT_EQ(s.values(), v);
  EXPECT_TRUE(s.is_clean());
  EXPECT_EQ(file_bytes(), b);
}

TEST_F(QueueStateOpenTest, LoadRemovesTheAcknowledgedHeadAndReleasesRunningEntries) {
  put_file(image_of(QueueStateValues{
      .processed_ts = 1,
      .entries = {{.timestamp = 5, .status = PendingEntry::kAcked},
                  {.timestamp = 6, .start_time = 50, .status = PendingEntry::kAcked},
                  {.timestamp = 8, .start_time = 1'700'000'000, .retry_count = 2},
                  {.timestamp = 9, .start_time = 60, .status = PendingEntry::kAcked},
                  {.timestamp = 10}}}));
  const QueueStateValues repaired{
      .processed_ts = 6,
      .entries = {{.timestamp = 8, .retry_count = 2},
                  {.timestamp = 9, .start_time = 60, .status = PendingEntry::kAcked},
                  {.timestamp = 10}}};
  const ConsumerState s = open();
  EXPECT_EQ(s.values(), repaired);
  EXPECT_FALSE(s.is_clean()) << "the repair still has to reach the disk";
  EXPECT_FALSE(s.flush_scheduled());
  EXPECT_EQ(file_bytes(), image_of(repaired)) << "the repaired image is in the mapped file";
}

TEST_F(QueueStateOpenTest, AFileOfOnlyAcknowledgedEntriesLoadsEmptyAtTheLastOfThem) {
  put_file(
      image_of(QueueStateValues{.processed_ts = -1,
                                .entries = {{.timestamp = 0, .status = PendingEntry::kAcked},
                                            {.timestamp = 7, .status = PendingEntry::kAcked}}}));
  const ConsumerState s = open(100);
  EXPECT_EQ(s.values(), (QueueStateValues{.processed_ts = 7, .entries = {}}));
  EXPECT_FALSE(s.is_clean());
  EXPECT_EQ(file_bytes(), image_of(s.values()));
}

TEST_F(QueueStateOpenTest, EveryCheckFailsWithItsMessageAndLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"4095 bytes", [](Bytes& b) { b.pop_back(); }, ErrorKind::InvalidData,
       "invalid queue state file length: 4095"},
      {"4097 bytes", [](Bytes& b) { b.push_back(0); }, ErrorKind::InvalidData,
       "invalid queue state file length: 4097"},
      {"header-sized", [](Bytes& b) { b.resize(qsf::kHeaderSize); }, ErrorKind::InvalidData,
       "invalid queue state file length: 21"},
      {"magic", [](Bytes& b) { b[0] = 'q'; }, ErrorKind::InvalidMagic, ""},
      {"version", [](Bytes& b) { b[qsf::kVersionOffset] = 2; }, ErrorKind::UnsupportedVersion, ""},
      {"state length", [](Bytes& b) { b[qsf::kStateLengthOffset] = 16; }, ErrorKind::InvalidData,
       "invalid queue state length: 16"},
      {"entry size", [](Bytes& b) { b[qsf::kEntrySizeOffset] = 19; }, ErrorKind::InvalidData,
       "invalid queue pending entry size: 19"},
      {"227 entries", [](Bytes& b) { store_le<std::uint16_t>(b.data() + qsf::kCountOffset, 227); },
       ErrorKind::InvalidData, "queue pending length exceeds capacity: 227"},
      {"status", [](Bytes& b) { b[qsf::kEntriesOffset + qsf::kEntryStatusOffset] = 7; },
       ErrorKind::InvalidData, "invalid queue pending status at entry 0: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = image_of(small_state());
    c.mutate(b);
    put_file(b);
    auto r = ConsumerState::open_or_create(path(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == ErrorKind::UnsupportedVersion) {
      EXPECT_EQ(r.error().version(), 2);
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(file_bytes(), b);
  }
}

// A kill inside a rewrite of bytes 10..4095 leaves part of the new image
// over the rest of the old one: bytes 10 up to `cut` new, the rest old, or,
// where the tail reached the file first, the other way round.
Bytes torn(const QueueStateValues& old_state, const QueueStateValues& new_state, std::size_t cut,
           bool new_first = true) {
  const Bytes before = image_of(old_state);
  const Bytes after = image_of(new_state);
  Bytes out = before;
  for (std::size_t i = qsf::kRewriteOffset; i < out.size(); ++i) {
    if ((i < cut) == new_first) out[i] = after[i];
  }
  return out;
}

TEST_F(QueueStateOpenTest, ATornRewriteLoadsWithoutTheEntriesThatNoLongerRise) {
  // small_state() after 12 was acknowledged and 21 delivered: the
  // watermark moves to 15, past two of the old entries.
  const QueueStateValues later{.processed_ts = 15,
                               .entries = {{.timestamp = 20, .retry_count = 255},
                                           {.timestamp = 21, .start_time = 1'700'000'100}}};
  const QueueStateValues one{.processed_ts = 10, .entries = {{.timestamp = 12}}};
  const QueueStateValues three{
      .processed_ts = 10, .entries = {{.timestamp = 12}, {.timestamp = 13}, {.timestamp = 14}}};
  constexpr std::size_t kEntry0 = qsf::kEntriesOffset;
  constexpr std::size_t kEntry1 = kEntry0 + qsf::kEntrySize;
  struct Case {
    const char* name;
    Bytes bytes;
    QueueStateValues loaded;
  };
  const std::vector<Case> cases = {
      // 12 and 15 are at or below the new watermark; 20 and 21, left out,
      // count as not delivered.
      {"new watermark over the old entries",
       torn(small_state(), later, kEntry0),
       {.processed_ts = 15, .entries = {}}},
      // The old 15 behind the new 20 no longer rises.
      {"new watermark and first entry",
       torn(small_state(), later, kEntry1),
       {.processed_ts = 15, .entries = {{.timestamp = 20, .retry_count = 255}}}},
      // The new timestamp 20 with the rest of the old entry 12.
      {"cut inside the first entry",
       torn(small_state(), later, kEntry0 + 9),
       {.processed_ts = 15, .entries = {{.timestamp = 20, .retry_count = 1}}}},
      {"new count over old zeros",
       torn(one, three, kEntry1),
       {.processed_ts = 10, .entries = {{.timestamp = 12}}}},
      // The old watermark, count and 12 stand; the new 21 still rises, the
      // new image's zeros behind it do not.
      {"new tail under the old head",
       torn(small_state(), later, kEntry1, /*new_first=*/false),
       {.processed_ts = 10, .entries = {{.timestamp = 12, .retry_count = 1}, {.timestamp = 21}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(c.bytes);
    testing::LogCapture logs;
    auto s = ConsumerState::open_or_create(path(), 99);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->values(), c.loaded);
    expect_sound(*s);
    EXPECT_FALSE(s->is_clean()) << "the repair still has to reach the disk";
    EXPECT_EQ(file_bytes(), image_of(c.loaded)) << "the repaired image is in the mapped file";
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
    EXPECT_NE(logs.records()[0].message.find(path().string()), std::string::npos);
  }
}

TEST_F(QueueStateOpenTest, AFileWhoseCreationStoppedEarlyIsCreatedAgainWithAWarning) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", Bytes{}},
      {"sized, never written", Bytes(4096, 0)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    put_file(bytes);
    testing::LogCapture logs;
    const ConsumerState s = open(55);
    EXPECT_EQ(s.values(), (QueueStateValues{.processed_ts = 55, .entries = {}}));
    EXPECT_TRUE(s.is_clean());
    EXPECT_EQ(file_bytes(), image_of(s.values()));
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
    EXPECT_NE(logs.records()[0].message.find(path().string()), std::string::npos);
  }
}

// What no creation leaves: what is left of a real state, whose watermark a
// new file at the dataset's latest record would skip past.
TEST_F(QueueStateOpenTest, AShortOrHalfZeroedFileIsRefusedAndNeverReplaced) {
  const Bytes good = image_of(small_state());
  Bytes zero_header = good;
  std::fill(zero_header.begin(), zero_header.begin() + qsf::kHeaderSize, 0);
  const std::vector<std::tuple<const char*, Bytes, ErrorKind, const char*>> cases = {
      {"one byte of a header", Bytes(good.begin(), good.begin() + 1), ErrorKind::InvalidData,
       "invalid queue state file length: 1"},
      {"cut inside the watermark", Bytes(good.begin(), good.begin() + 14), ErrorKind::InvalidData,
       "invalid queue state file length: 14"},
      {"cut one byte below the header", Bytes(good.begin(), good.begin() + qsf::kHeaderSize - 1),
       ErrorKind::InvalidData, "invalid queue state file length: 20"},
      {"short and zero", Bytes(20, 0), ErrorKind::InvalidData,
       "invalid queue state file length: 20"},
      {"short junk", Bytes(20, 0x33), ErrorKind::InvalidData,
       "invalid queue state file length: 20"},
      {"zero header over entries", zero_header, ErrorKind::InvalidMagic, ""},
  };
  for (const auto& [name, bytes, kind, message] : cases) {
    SCOPED_TRACE(name);
    put_file(bytes);
    testing::LogCapture logs;
    auto r = ConsumerState::open_or_create(path(), 55);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind);
    if (*message != '\0') {
      EXPECT_EQ(r.error().message(), message);
    }
    EXPECT_EQ(file_bytes(), bytes) << "refused, never replaced";
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST_F(QueueStateOpenTest, WhatIsNotAStateFileIsAnIoErrorAndNeverReplaced) {
  fs::create_directories(path().parent_path());
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a folder", [&] { fs::create_directory(path()); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); }},
      {"a dangling link", [&] { fs::create_symlink(dir_.path() / "elsewhere", path()); }},
      {"a link loop", [&] { fs::create_symlink(path(), path()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto r = ConsumerState::open_or_create(path(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().to_string();
    EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere")) << "a link is not followed to create";
    fs::remove(path());
  }
}

TEST_F(QueueStateOpenTest, AFolderInTheWayOfTheParentIsAnIoError) {
  std::ofstream(path().parent_path()) << "a file where the folder should be";
  auto r = ConsumerState::open_or_create(path(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

// Every prefix of a small state file, every bit of its header and a stride of
// bits through the rest: each open gives an error or a sound state whose
// image reads back as what it holds.
TEST_F(QueueStateOpenTest, DamagedFilesGiveAnErrorOrASoundState) {
  const Bytes good = image_of(small_state());
  std::size_t loaded = 0, refused = 0;
  auto try_open = [&](const Bytes& b, const std::string& what) {
    SCOPED_TRACE(what);
    put_file(b);
    auto s = ConsumerState::open_or_create(path(), 7);
    if (!s) {
      ++refused;
      return;
    }
    ++loaded;
    expect_sound(*s);
    ASSERT_TRUE(s->write_image());
    auto back = qsf::decode(file_bytes());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->values, s->values());
    EXPECT_EQ(back->dropped, 0u);
  };

  testing::LogCapture quiet;  // re-creations warn
  for (std::size_t len = 0; len < good.size(); ++len) {
    try_open(Bytes(good.begin(), good.begin() + len), "prefix " + std::to_string(len));
  }
  constexpr std::size_t kStride = 13;
  for (std::size_t bit = 0; bit < good.size() * 8;
       bit += bit < qsf::kHeaderSize * 8 ? 1 : kStride) {
    Bytes b = good;
    b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    try_open(b, "bit " + std::to_string(bit));
  }
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace kelvaran
