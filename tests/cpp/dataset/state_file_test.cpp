/*
 * Tests DatasetStateFile, which keeps a dataset's counters, timestamp range, stats watermark and
 * retention floor as a 72-byte little-endian image of magic, version and eight values. A writable
 * open maps the file and creates it when missing, upgrades a 64-byte version 1 image in place, and
 * replaces an unusable file after one warning. A read-only open returns the same problems as
 * errors, leaves the file as it is, and keeps later changes in memory only. The fixture writes raw
 * bytes to dir/state and overwrites one byte behind the handle, so a test can tell whether a call
 * wrote the image again.
 */
#include "dataset/state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvaran {
namespace {

using Values = DatasetStateFile::Values;
// Values{} uses these limits for an empty range (min kI64Max, max kI64Min) and for "no floor"
// (kI64Max). The unsigned totals saturate at kU64Max.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

Values sample_values() {
  // Every field is nonzero and distinct, and min_timestamp is negative so the signed fields are
  // exercised. 0x1111 lets the layout test check which byte of the watermark comes first.
  return Values{.stats_watermark = 0x1111,
                .min_timestamp = -5,
                .max_timestamp = 9000,
                .total_record_count = 42,
                .total_data_size = 4096,
                .total_uncompressed_size = 5000,
                .total_invalid_record_count = 3,
                .retention_floor = 77};
}

Bytes image_bytes(const Values& v) {
  const auto img = DatasetStateFile::encode_image(v);
  return Bytes(img.begin(), img.end());
}

// A version 1 file: the version 2 image cut before the retention floor, with
// version field 1.
Bytes version1_image(const Values& v) {
  // The first 64 bytes of a version 2 image are already the version 1 layout, so cutting to
  // kImageSizeV1 and rewriting the version field gives a well-formed version 1 file.
  Bytes b = image_bytes(v);
  b.resize(DatasetStateFile::kImageSizeV1);
  store_le<std::uint32_t>(b.data() + DatasetStateFile::kVersionOffset, 1);
  return b;
}

class DatasetStateTest : public ::testing::Test {
 protected:
  std::filesystem::path state_path() const { return dir_.path() / "state"; }

  void put_file(const Bytes& b) const {
    // trunc makes a shorter image replace a longer one entirely, so no old tail bytes remain after
    // the write.
    std::ofstream f(state_path(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Bytes file_bytes() const {
    std::ifstream f(state_path(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Changes one byte of the file behind the handle's back, in place, so the
  // test can tell whether the handle wrote its image again.
  void scribble_total_record_count() const {
    // in|out without trunc keeps the length and every other byte. None of the images these tests
    // write holds 0x5A at this offset (their counts there are 0 or 15), so the byte survives only
    // if nothing rewrote the image.
    std::fstream f(state_path(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(DatasetStateFile::kRecordCountOffset);
    f.put(static_cast<char>(0x5A));
  }
  bool scribble_survived() const {
    return file_bytes().at(DatasetStateFile::kRecordCountOffset) == 0x5A;
  }

  // Lets a test initialise a writable handle in dir_ in one line, with the open's error text shown
  // on failure.
  DatasetStateFile open_writable() const {
    auto s = DatasetStateFile::open(dir_.path());
    if (!s) ADD_FAILURE() << s.error().to_string();
    return std::move(s).value();
  }

  testing::TempDir dir_;
};

// Offsets are traced here: magic at 0–3, version 2 at 4–7, then eight 8-byte values from 8 to 64,
// giving 8 + 8×8 = 72 bytes. The timestamps and the floor are signed.
TEST(DatasetStateImage, LaysOutMagicVersionAndEightValuesLittleEndian) {
  const Bytes b = image_bytes(sample_values());
  ASSERT_EQ(b.size(), 72u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{'D', 'S', 'S', 'F'}));
  EXPECT_EQ(load_u32(&b[4]), 2u);
  EXPECT_EQ(load_u64(&b[8]), 0x1111u);
  EXPECT_EQ(load_i64(&b[16]), -5);
  EXPECT_EQ(load_i64(&b[24]), 9000);
  EXPECT_EQ(load_u64(&b[32]), 42u);
  EXPECT_EQ(load_u64(&b[40]), 4096u);
  EXPECT_EQ(load_u64(&b[48]), 5000u);
  EXPECT_EQ(load_u64(&b[56]), 3u);
  EXPECT_EQ(load_i64(&b[64]), 77);
  EXPECT_EQ(b[8], 0x11);  // low byte first

  // A version 1 decode reads only the first 64 bytes and sets the floor to kI64Max, meaning no
  // floor. A version 2 decode of the same 64 bytes fails.
  auto v2 = DatasetStateFile::decode_image(b, /*version1=*/false);
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, sample_values());
  auto v1 = DatasetStateFile::decode_image(ByteSpan(b).first(64), /*version1=*/true);
  ASSERT_TRUE(v1);
  Values expected = sample_values();
  expected.retention_floor = kI64Max;
  EXPECT_EQ(*v1, expected);
  // A version 2 decode needs all 72 bytes.
  EXPECT_FALSE(DatasetStateFile::decode_image(ByteSpan(b).first(64), /*version1=*/false));
}

TEST_F(DatasetStateTest, MissingFileIsCreatedWithNewFileValues) {
  // The nested folders do not exist yet. The open creates them and writes the Values{} image, and
  // the new handle starts mapped and clean.
  const auto nested = dir_.path() / "name" / "type";
  auto s = DatasetStateFile::open(nested);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->values(), Values{});
  EXPECT_EQ(s->values().min_timestamp, kI64Max);
  EXPECT_EQ(s->values().max_timestamp, kI64Min);
  EXPECT_EQ(s->retention_floor(), kI64Max);
  EXPECT_TRUE(s->is_mapped());
  EXPECT_TRUE(s->is_clean());
  EXPECT_FALSE(s->is_read_only());
  EXPECT_EQ(std::filesystem::file_size(nested / "state"), 72u);
  std::ifstream f(nested / "state", std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()),
            image_bytes(Values{}));
}

struct UpgradeCase {
  const char* name;
  Bytes file;
};

// Both version 1 files decode the same way, with the floor set to kI64Max. This holds even for the
// 72-byte one whose floor bytes are present. The upgrade logs nothing, and the file ends up as the
// version 2 image of those values.
TEST_F(DatasetStateTest, VersionOneFilesAreRewrittenAsVersionTwoWithoutAFloor) {
  Values kept = sample_values();
  kept.retention_floor = kI64Max;

  // This is a full version 2 image relabelled as version 1. The result shows the version field,
  // not the length, decides whether the floor is read.
  Bytes v1_at_72 = image_bytes(sample_values());  // floor bytes present but not read
  store_le<std::uint32_t>(v1_at_72.data() + DatasetStateFile::kVersionOffset, 1);

  const UpgradeCase cases[] = {
      {"64-byte version 1", version1_image(sample_values())},
      {"72-byte version 1", v1_at_72},
  };
  for (const auto& c : cases) {
    put_file(c.file);
    {
      testing::LogCapture logs;
      auto s = DatasetStateFile::open(dir_.path());
      ASSERT_TRUE(s) << c.name << ": " << s.error().to_string();
      EXPECT_EQ(s->values(), kept) << c.name;
      EXPECT_TRUE(s->is_clean()) << c.name;
      EXPECT_TRUE(logs.records().empty()) << c.name << ": an upgrade is not a replacement";
    }
    // Checked after the handle's scope ends, so the bytes are what the open and the drop left
    // together.
    EXPECT_EQ(file_bytes(), image_bytes(kept)) << c.name;
  }
}

TEST_F(DatasetStateTest, ValidVersionTwoFileOpensAsItIs) {
  put_file(image_bytes(sample_values()));
  // A read-only handle is not mapped and a writable one is. The final check shows that neither
  // open changed a valid file.
  for (bool read_only : {false, true}) {
    auto s = read_only ? DatasetStateFile::open_read_only(dir_.path())
                       : DatasetStateFile::open(dir_.path());
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->values(), sample_values());
    EXPECT_EQ(s->is_read_only(), read_only);
    EXPECT_EQ(s->is_mapped(), !read_only);
  }
  EXPECT_EQ(file_bytes(), image_bytes(sample_values()));
}

struct UnusableCase {
  const char* name;
  Bytes file;
  // The same text ends the warning that a writable open logs for that case.
  std::string error;  // display text of the read-only failure
};

// Size errors cover lengths other than 64 and 72, and a 64-byte file marked version 2. So the
// version decides which length is expected. The 100 zero bytes and the empty file also carry a bad
// magic, yet the size error is the one reported. The 64-byte bad-magic case keeps version 1 so
// that only its magic is wrong.
std::vector<UnusableCase> unusable_cases() {
  Bytes bad_magic = image_bytes(sample_values());
  bad_magic[0] = 'X';
  Bytes version3 = image_bytes(sample_values());
  store_le<std::uint32_t>(version3.data() + DatasetStateFile::kVersionOffset, 3);
  Bytes version0 = image_bytes(sample_values());
  store_le<std::uint32_t>(version0.data() + DatasetStateFile::kVersionOffset, 0);
  Bytes v1_bad_magic = version1_image(sample_values());
  v1_bad_magic[3] = 'X';
  Bytes cut71 = image_bytes(sample_values());
  cut71.resize(71);
  // A version 2 image without its retention floor; reading it as version 1
  // would lose the floor.
  Bytes v2_at_64 = image_bytes(sample_values());
  v2_at_64.resize(64);
  const std::string size = "invalid data: invalid dataset state file size";
  return {
      {"100 bytes", Bytes(100, 0), size},
      {"empty", Bytes{}, size},
      {"71 bytes", cut71, size},
      {"64-byte file marked version 2", v2_at_64, size},
      {"bad magic", bad_magic, Error::invalid_magic().to_string()},
      {"64-byte bad magic", v1_bad_magic, Error::invalid_magic().to_string()},
      {"version 3", version3, "invalid data: unsupported dataset state version 3"},
      {"version 0", version0, "invalid data: unsupported dataset state version 0"},
  };
}

// A writable open turns every unusable case into the Values{} image and logs exactly one warning.
// That warning names the path and the same error text that a read-only open returns.
TEST_F(DatasetStateTest, UnusableFileIsReplacedAfterAWarningWhenWritable) {
  for (const auto& c : unusable_cases()) {
    put_file(c.file);
    // The capture is made outside the handle's scope, so anything logged at the drop is counted
    // too.
    testing::LogCapture logs;
    {
      auto s = DatasetStateFile::open(dir_.path());
      ASSERT_TRUE(s) << c.name << ": " << s.error().to_string();
      EXPECT_EQ(s->values(), Values{}) << c.name;
    }
    EXPECT_EQ(file_bytes(), image_bytes(Values{})) << c.name;
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "kelvaran::dataset_state");
    EXPECT_EQ(records[0].message, "[dataset-state] recreating invalid state file " +
                                      state_path().string() + ": " + c.error)
        << c.name;
  }
}

// A read-only open gives the error text and leaves every byte of the file, including a wrong
// length, as it was.
TEST_F(DatasetStateTest, UnusableFileIsAnErrorWhenReadOnlyAndStaysUntouched) {
  for (const auto& c : unusable_cases()) {
    put_file(c.file);
    auto s = DatasetStateFile::open_read_only(dir_.path());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().to_string(), c.error) << c.name;
    EXPECT_EQ(file_bytes(), c.file) << c.name;
  }
}

TEST_F(DatasetStateTest, AHugeFileIsRefusedBySizeWithoutBeingLoaded) {
  // A sparse terabyte: reading it whole before the size check would need a
  // terabyte of memory.
  put_file(image_bytes(sample_values()));
  // The file is extended to 2^40 bytes; only its length decides the outcome. The read-only open
  // refuses it and keeps the size. The writable open then replaces it with a 72-byte empty image
  // and one warning.
  std::filesystem::resize_file(state_path(), std::uint64_t{1} << 40);

  auto ro = DatasetStateFile::open_read_only(dir_.path());
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().to_string(), "invalid data: invalid dataset state file size");
  EXPECT_EQ(std::filesystem::file_size(state_path()), std::uint64_t{1} << 40);

  testing::LogCapture logs;
  auto rw = DatasetStateFile::open(dir_.path());
  ASSERT_TRUE(rw) << rw.error().to_string();
  EXPECT_EQ(rw->values(), Values{});
  EXPECT_EQ(std::filesystem::file_size(state_path()), 72u);
  EXPECT_EQ(logs.records().size(), 1u);
}

TEST_F(DatasetStateTest, AnIoFailureIsReturnedAndNothingIsReplaced) {
  // A folder where the file should be cannot be opened as a file: the open
  // fails with the OS error instead of deleting and recreating anything.
  std::filesystem::create_directory(state_path());
  std::ofstream(state_path() / "keep") << "x";
  for (bool read_only : {false, true}) {
    testing::LogCapture logs;
    auto s = read_only ? DatasetStateFile::open_read_only(dir_.path())
                       : DatasetStateFile::open(dir_.path());
    ASSERT_FALSE(s) << "read_only " << read_only;
    EXPECT_EQ(s.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(logs.records().empty());
  }
  EXPECT_TRUE(std::filesystem::exists(state_path() / "keep"));
}

// A missing file opened read-only reads as Values{} and is not created. Changes apply in memory
// and report success, and the handle stays clean. Advancing the floor is the one change that is
// refused.
TEST_F(DatasetStateTest, ReadOnlyMissingFileReadsAsEmptyAndChangesStayInMemory) {
  auto s = DatasetStateFile::open_read_only(dir_.path());
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->values(), Values{});
  EXPECT_TRUE(s->is_read_only());
  EXPECT_TRUE(s->is_clean());
  EXPECT_FALSE(s->is_mapped());

  // Adding one segment of 2 records with watermark 100 shows up in values(), though nothing is
  // stored on disk.
  const SegmentStats seg{.start_offset = 0, .record_count = 2, .data_size = 10};
  EXPECT_TRUE(s->add_segment_stats(100, std::span(&seg, 1)));
  EXPECT_TRUE(s->increment_invalid_record_count());
  EXPECT_TRUE(s->set_min_max(1, 2));
  EXPECT_TRUE(s->flush());
  EXPECT_TRUE(s->is_clean());
  EXPECT_EQ(s->values().total_record_count, 2u);
  EXPECT_EQ(s->values().total_invalid_record_count, 1u);

  auto floor = s->advance_retention_floor(5);
  ASSERT_FALSE(floor);
  EXPECT_EQ(floor.error().to_string(),
            "invalid data: read-only dataset state cannot advance retention floor");

  EXPECT_TRUE(s->close());
  EXPECT_EQ(s->values().stats_watermark, 100u);
  // Assigning a new handle drops the first one. The file still does not exist, so neither close
  // nor drop of a read-only handle wrote it.
  s = DatasetStateFile::open_read_only(dir_.path());  // drops the first handle
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

// The two segments add up to 15 records, 150 data bytes, 280 uncompressed bytes and 3 invalid,
// with watermark 2000. Their own timestamps (1–20) do not reach the stored range, which keeps its
// empty defaults.
TEST_F(DatasetStateTest, SegmentStatsAddUpSaturateAndMoveTheWatermark) {
  DatasetStateFile s = open_writable();
  const std::vector<SegmentStats> segs = {
      {.start_offset = 0,
       .record_count = 10,
       .data_size = 100,
       .uncompressed_size = 200,
       .invalid_record_count = 1,
       .min_timestamp = 1,
       .max_timestamp = 9},
      {.start_offset = 1000,
       .record_count = 5,
       .data_size = 50,
       .uncompressed_size = 80,
       .invalid_record_count = 2,
       .min_timestamp = 10,
       .max_timestamp = 20},
  };
  ASSERT_TRUE(s.add_segment_stats(2000, segs));
  Values expected{.stats_watermark = 2000,
                  .total_record_count = 15,
                  .total_data_size = 150,
                  .total_uncompressed_size = 280,
                  .total_invalid_record_count = 3};
  EXPECT_EQ(s.values(), expected);
  EXPECT_EQ(s.stats_watermark(), 2000u);
  EXPECT_EQ(file_bytes(), image_bytes(expected));

  // Nothing new and no later watermark: the file is not written at all.
  scribble_total_record_count();
  // An equal watermark (2000) or an older one (1500) with no segments changes nothing, so the
  // overwritten byte must survive.
  ASSERT_TRUE(s.add_segment_stats(2000, {}));
  ASSERT_TRUE(s.add_segment_stats(1500, {}));
  EXPECT_TRUE(scribble_survived());

  // A later watermark alone still moves and persists.
  ASSERT_TRUE(s.add_segment_stats(3000, {}));
  expected.stats_watermark = 3000;
  EXPECT_EQ(file_bytes(), image_bytes(expected));

  // Adding kU64Max to totals of 15, 150, 280 and 3 stops at kU64Max rather than wrapping. A
  // further increment of the invalid count also stays at kU64Max.
  const SegmentStats huge{.start_offset = 3000,
                          .record_count = kU64Max,
                          .data_size = kU64Max,
                          .uncompressed_size = kU64Max,
                          .invalid_record_count = kU64Max};
  ASSERT_TRUE(s.add_segment_stats(4000, std::span(&huge, 1)));
  EXPECT_EQ(s.values().total_record_count, kU64Max);
  EXPECT_EQ(s.values().total_data_size, kU64Max);
  EXPECT_EQ(s.values().total_uncompressed_size, kU64Max);
  EXPECT_EQ(s.values().total_invalid_record_count, kU64Max);
  ASSERT_TRUE(s.increment_invalid_record_count());
  EXPECT_EQ(s.values().total_invalid_record_count, kU64Max);
}

// Each total is reduced with a floor of zero: 10−4 gives 6, 100−1000 gives 0, 200−200 gives 0 and
// 1−7 gives 0. The watermark 500 and the range −3..3 are untouched, and the result is written to
// the file.
TEST_F(DatasetStateTest, SubtractingASegmentFloorsAtZeroAndKeepsWatermarkAndRange) {
  DatasetStateFile s = open_writable();
  const SegmentStats seg{.start_offset = 0,
                         .record_count = 10,
                         .data_size = 100,
                         .uncompressed_size = 200,
                         .invalid_record_count = 1};
  ASSERT_TRUE(s.add_segment_stats(500, std::span(&seg, 1)));
  ASSERT_TRUE(s.set_min_max(-3, 3));

  const SegmentStats removed{.start_offset = 0,
                             .record_count = 4,
                             .data_size = 1000,
                             .uncompressed_size = 200,
                             .invalid_record_count = 7};
  ASSERT_TRUE(s.subtract_segment_stats(removed));
  const Values expected{.stats_watermark = 500,
                        .min_timestamp = -3,
                        .max_timestamp = 3,
                        .total_record_count = 6,
                        .total_data_size = 0,
                        .total_uncompressed_size = 0,
                        .total_invalid_record_count = 0};
  EXPECT_EQ(s.values(), expected);
  EXPECT_EQ(file_bytes(), image_bytes(expected));
}

TEST_F(DatasetStateTest, TimestampRangeIsStoredOnlyWhenItChanges) {
  DatasetStateFile s = open_writable();
  // The range is set through the IndexRangeObserver interface. Setting the same range again via
  // set_min_max writes nothing. nullopt resets the range to the empty defaults and is written.
  IndexRangeObserver& observer = s;
  ASSERT_TRUE(observer.set_timestamp_range(std::pair<std::int64_t, std::int64_t>{-7, 70}));
  EXPECT_EQ(s.values().min_timestamp, -7);
  EXPECT_EQ(s.values().max_timestamp, 70);

  scribble_total_record_count();
  ASSERT_TRUE(s.set_min_max(-7, 70));
  EXPECT_TRUE(scribble_survived());

  ASSERT_TRUE(observer.set_timestamp_range(std::nullopt));
  EXPECT_EQ(s.values().min_timestamp, kI64Max);
  EXPECT_EQ(s.values().max_timestamp, kI64Min);
  EXPECT_EQ(file_bytes(), image_bytes(s.values()));
}

TEST_F(DatasetStateTest, RetentionFloorOnlyRises) {
  DatasetStateFile s = open_writable();
  struct Step {
    std::int64_t threshold;
    std::int64_t floor;
  };
  // The trace starts from kI64Max (no floor). A threshold of kI64Max keeps it, and 100 sets it.
  // After that, 50 and kI64Max leave it at 100, 101 raises it, and kI64Min leaves it at 101. That
  // last value is what reaches the file.
  const Step steps[] = {{kI64Max, kI64Max}, {100, 100}, {50, 100},
                        {kI64Max, 100},     {101, 101}, {kI64Min, 101}};
  for (const auto& step : steps) {
    auto floor = s.advance_retention_floor(step.threshold);
    ASSERT_TRUE(floor) << floor.error().to_string();
    EXPECT_EQ(*floor, step.floor) << "threshold " << step.threshold;
    EXPECT_EQ(s.retention_floor(), step.floor);
  }
  EXPECT_EQ(load_i64(file_bytes().data() + DatasetStateFile::kRetentionFloorOffset), 101);
}

TEST_F(DatasetStateTest, ValuesSurviveAReopen) {
  {
    DatasetStateFile s = open_writable();
    const SegmentStats seg{.start_offset = 0,
                           .record_count = 3,
                           .data_size = 30,
                           .uncompressed_size = 48,
                           .invalid_record_count = 1};
    ASSERT_TRUE(s.add_segment_stats(64, std::span(&seg, 1)));
    ASSERT_TRUE(s.set_min_max(5, 6));
    ASSERT_TRUE(s.advance_retention_floor(4));
    ASSERT_TRUE(s.close());
  }
  const Values expected{.stats_watermark = 64,
                        .min_timestamp = 5,
                        .max_timestamp = 6,
                        .total_record_count = 3,
                        .total_data_size = 30,
                        .total_uncompressed_size = 48,
                        .total_invalid_record_count = 1,
                        .retention_floor = 4};
  // A writable reopen and a read-only open both read back every value written before close,
  // including the floor of 4.
  EXPECT_EQ(open_writable().values(), expected);
  auto ro = DatasetStateFile::open_read_only(dir_.path());
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->values(), expected);
}

TEST_F(DatasetStateTest, AfterCloseChangesFailButStayInMemory) {
  testing::LogCapture logs;
  {
    // Closing a clean handle twice is fine. After the close, a change fails with an Mmap error yet
    // still updates the value in memory and leaves the handle dirty. flush and close then fail
    // with the same error, and the drop logs one Error naming the path.
    DatasetStateFile s = open_writable();
    ASSERT_TRUE(s.close());
    EXPECT_FALSE(s.is_mapped());
    EXPECT_TRUE(s.close()) << "closing a clean closed handle again is harmless";

    auto r = s.increment_invalid_record_count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Mmap);
    EXPECT_EQ(r.error().to_string(), "mmap error: dataset state file is not mapped");
    EXPECT_EQ(s.values().total_invalid_record_count, 1u);
    EXPECT_FALSE(s.is_clean());
    EXPECT_EQ(s.flush().error().to_string(), "mmap error: dataset state file is not mapped");
    EXPECT_EQ(s.close().error().to_string(), "mmap error: dataset state file is not mapped");
  }
  // The file keeps what it held at close; the lost change is reported on drop.
  EXPECT_EQ(file_bytes(), image_bytes(Values{}));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "kelvaran::dataset_state");
  EXPECT_EQ(records[0].message, "[dataset-state] failed to flush state file " +
                                    state_path().string() +
                                    " on drop: mmap error: dataset state file is not mapped");
}

// flush writes only when the handle is not clean, so the overwritten byte survives it. write_image
// writes unconditionally and restores the Values{} image.
TEST_F(DatasetStateTest, FlushRewritesTheImageOnlyWhenNotClean) {
  DatasetStateFile s = open_writable();
  scribble_total_record_count();
  ASSERT_TRUE(s.flush());
  EXPECT_TRUE(scribble_survived()) << "a clean handle has nothing to write";
  ASSERT_TRUE(s.write_image());
  EXPECT_EQ(file_bytes(), image_bytes(Values{}));
}

}  // namespace
}  // namespace kelvaran
