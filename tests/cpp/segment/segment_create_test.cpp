// Creating data, index and journal segment files when the machine fails part
// way: a creation that fails leaves no file behind that a later open would
// trip over, and never removes a file it did not make. A crash between
// creating a file and flushing its header leaves one all the same; opening
// the set or the index then removes it as if it had never been made.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "header.h"
#include "index/index.h"
#include "index/segment.h"
#include "journal/segment.h"
#include "segment/data.h"
#include "segment/set.h"
#include "support/data_segment_files.h"
#include "support/log_capture.h"
#include "support/os_limits.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

// Each creation below reserves kInitial bytes when it makes its file, and kMax is passed as its
// segment_size.
constexpr std::uint64_t kInitial = 1 << 20;
constexpr std::uint64_t kMax = 4 << 20;

// Pairs a creation with the path it should produce, so the same failure checks run over data,
// index and journal segments.
struct CreateCase {
  const char* name;
  // The file the creation makes under `dir`.
  std::function<Path(const Path& dir)> path;
  // Returns only a Status. The lambda ends with an empty Status, which the tests read as success,
  // so the created segment object is dropped when the lambda returns.
  std::function<Status(const Path& dir)> create;
};

// The data and journal cases pass the full file path to create. The index case passes the folder
// and the start -7 and leaves the naming to IndexSegment, which is why its path lambda rebuilds
// the name from -7 itself.
std::vector<CreateCase> create_cases() {
  return {
      {"data segment", [](const Path& dir) { return dir / segment_file_name_unsigned(0); },
       [](const Path& dir) -> Status {
         KV_TRY(DataSegment::create(dir / segment_file_name_unsigned(0), 0,
                                    {.segment_size = kMax,
                                     .initial_size = kInitial,
                                     .compress_level = 1,
                                     .compress_type = CompressType::Zstd}));
         return {};
       }},
      {"index segment", [](const Path& dir) { return dir / segment_file_name_signed(-7); },
       [](const Path& dir) -> Status {
         KV_TRY(IndexSegment::create(dir, -7,
                                     {.segment_size = kMax,
                                      .initial_size = kInitial,
                                      .compress_level = 1,
                                      .compress_type = CompressType::Zstd}));
         return {};
       }},
      {"journal segment", [](const Path& dir) { return dir / segment_file_name_signed(1); },
       [](const Path& dir) -> Status {
         KV_TRY(JournalSegment::create(dir / segment_file_name_signed(1), 1,
                                       {.segment_size = kMax,
                                        .initial_size = kInitial,
                                        .compress_level = 1,
                                        .compress_type = CompressType::Zstd}));
         return {};
       }},
  };
}

// A file-size limit of half the initial size makes the reservation of kInitial bytes fail. The
// test then requires an Io error, no file at the expected path, and a second creation without the
// limit that succeeds, which a half-made file left at that path could prevent.
TEST(SegmentCreate, ASizeThatCannotBeReservedLeavesNoFile) {
  for (const CreateCase& c : create_cases()) {
    TempDir dir;
    Status created;
    {
      // The limit is lifted when this block ends, so the retry below runs without it.
      ScopedFileSizeLimit full_disk(kInitial / 2);
      created = c.create(dir.path());
    }
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().kind(), ErrorKind::Io) << c.name << ": " << error_text(created);
    EXPECT_FALSE(std::filesystem::exists(c.path(dir.path()))) << c.name;
    // Nothing is in the way of the next try.
    EXPECT_TRUE(c.create(dir.path())) << c.name;
  }
}

// A file the creation did not make already sits at the data segment's path. With no descriptor
// free the create fails with EMFILE, and that file's bytes must come through unchanged.
TEST(SegmentCreate, AnExclusiveOpenFailingForWantOfDescriptorsKeepsTheFileThere) {
  TempDir dir;
  const Path path = dir / segment_file_name_unsigned(0);
  write_file(path, bytes_of("someone's data"));
  Status created;
  {
    ScopedNoFreeDescriptors none;
    // Case 0 is the data segment case, whose path is the one written above.
    created = create_cases()[0].create(dir.path());
  }
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().os_code(), EMFILE) << error_text(created);
  EXPECT_EQ(file_bytes(path), bytes_of("someone's data"));
}

// What a crash can leave of the latest file before its header reached the
// disk, and files that only look alike.
struct LeftoverCase {
  // Used only in the test's trace line, to say which shape failed.
  const char* name;
  // The exact contents written to the leftover file; empty for the first case.
  Bytes bytes;
  // True for shapes the open must treat as never written and remove. False for the damaged magic,
  // which stays listed and keeps its file.
  bool never_written;
};

// All zeros except the first byte, so it is distinct from the zero-filled case while still not
// carrying the expected magic. The prefix case holds five bytes, fewer than the fixed prefix.
std::vector<LeftoverCase> leftover_cases() {
  Bytes bad_magic(4096, 0);
  bad_magic[0] = 'X';
  return {
      {"empty", {}, true},
      {"shorter than the prefix", {'K', 'V', 'A', 'R', 1}, true},
      {"zero-filled to its initial size", Bytes(16 * 1024, 0), true},
      {"a damaged magic", bad_magic, false},
  };
}

// The leftover is written at start kSpan, one span after segment 0, so it is the latest segment
// when the set opens.
constexpr std::uint64_t kSpan = 64 * 1024;
const DataSegmentOptions kDataOptions{.segment_size = kSpan,
                                      .initial_size = 16 * 1024,
                                      .compress_level = 1,
                                      .compress_type = CompressType::Zstd};

// Runs every leftover shape in both open modes. A dropped file leaves the set's entries, is logged
// by its path, and is deleted only by a writable open. Afterwards the record in segment 0 still
// reads back, and a writable set can write and read a new record.
TEST(UnwrittenSegmentAtOpen, D1TheLatestDataSegmentWithoutAHeaderIsRemovedAndTheSetWorks) {
  for (const LeftoverCase& c : leftover_cases()) {
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (read_only ? ", read-only" : ", writable"));
      TempDir dir;
      {
        // The set is closed at the end of this block, before the leftover exists, so the open
        // below learns of it only from the folder.
        auto set = SegmentSet::create(dir.path(), kDataOptions);
        ASSERT_TRUE(set) << error_text(set);
        ASSERT_TRUE(set->write_record(1, bytes_of("kept"), nullptr));
      }
      const Path leftover = dir / "data" / segment_file_name_unsigned(kSpan);
      write_file(leftover, c.bytes);

      LogCapture logs;
      auto set = SegmentSet::open(dir.path(), kDataOptions, read_only);
      ASSERT_TRUE(set) << error_text(set);
      const bool dropped = c.never_written;
      EXPECT_EQ(set->entries().contains(kSpan), !dropped);
      // Only a writable open deletes the file; a kept file, or any file seen by a read-only open,
      // is still there.
      EXPECT_EQ(std::filesystem::exists(leftover), !dropped || read_only);
      EXPECT_EQ(logs.contains(leftover.string()), dropped);
      if (!dropped) continue;  // keeps its treatment: an error once it is opened
      // The dropped start is free again: next_start falls back to kSpan, not 2 * kSpan.
      EXPECT_EQ(set->next_start(), kSpan);
      // Global {0, 0} is the first record, "kept", 4 bytes long.
      EXPECT_EQ(*set->read_length({0, 0}, nullptr), 4u);
      if (read_only) continue;
      // "after" is 5 bytes, which the read at its global location checks.
      auto written = set->write_record(2, bytes_of("after"), nullptr);
      ASSERT_TRUE(written) << error_text(written);
      EXPECT_EQ(*set->read_length(written->global(), nullptr), 5u);
    }
  }
}

// Segment 0 is overwritten with 64 zero bytes while a valid segment at kSpan is the latest. The
// open keeps the older entry and its file, since only the latest segment is tested for being
// unwritten.
TEST(UnwrittenSegmentAtOpen, AnOlderDataSegmentWithoutAHeaderKeepsItsTreatment) {
  TempDir dir;
  {
    auto set = SegmentSet::create(dir.path(), kDataOptions);
    ASSERT_TRUE(set) << error_text(set);
  }
  const Path older = dir / "data" / segment_file_name_unsigned(0);
  write_file(older, Bytes(64, 0));
  // Made directly with a full header, so the segment at kSpan is a valid latest segment.
  ASSERT_TRUE(
      DataSegment::create(dir / "data" / segment_file_name_unsigned(kSpan), kSpan, kDataOptions));
  auto set = SegmentSet::open(dir.path(), kDataOptions);
  ASSERT_TRUE(set) << error_text(set);
  EXPECT_TRUE(set->entries().contains(0));
  EXPECT_TRUE(std::filesystem::exists(older));
}

// The index runs with 16 KiB segments and continuous off.
const IndexOptions kIndexOptions{.segments = {.segment_size = 16 * 1024,
                                              .initial_size = 16 * 1024,
                                              .compress_level = 0,
                                              .compress_type = CompressType::Zstd},
                                 .continuous = false};

// The same matrix as for data segments, for an index holding entries 10, 20 and 30, with the
// leftover named by the signed start 100.
TEST(UnwrittenSegmentAtOpen, TheLatestIndexSegmentWithoutAHeaderIsRemovedAndTheIndexWorks) {
  for (const LeftoverCase& c : leftover_cases()) {
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (read_only ? ", read-only" : ", writable"));
      TempDir dir;
      const Path index_dir = dir / "index";
      {
        auto index = Index::create(index_dir, kIndexOptions);
        ASSERT_TRUE(index) << error_text(index);
        for (std::int64_t ts : {10, 20, 30}) ASSERT_TRUE(index->append(ts, {1, 0}, nullptr));
        // The index is closed before the leftover is written, so the open below finds it only on
        // disk.
        ASSERT_TRUE(index->close_all());
      }
      const Path leftover = index_dir / segment_file_name_signed(100);
      write_file(leftover, c.bytes);

      LogCapture logs;
      auto index = Index::open(index_dir, kIndexOptions, read_only);
      ASSERT_TRUE(index) << error_text(index);
      const bool dropped = c.never_written;
      EXPECT_EQ(index->segments().contains(100), !dropped);
      EXPECT_EQ(std::filesystem::exists(leftover), !dropped || read_only);
      EXPECT_EQ(logs.contains(leftover.string()), dropped);
      if (!dropped) continue;
      // The range is still 10 to 30, so the dropped file contributed nothing.
      EXPECT_EQ(index->timestamp_range(), (TimestampRange{10, 30}));
      // Walks 0 to 1000, which covers all three entries written before.
      auto walked = index->range_entries(0, 1000);
      ASSERT_TRUE(walked) << error_text(walked);
      EXPECT_EQ(walked->size(), 3u);
      if (read_only) continue;
      // A writable index must still take a new entry after the drop and find it again.
      ASSERT_TRUE(index->append(200, {2, 0}, nullptr));
      auto found = index->lookup(200);
      ASSERT_TRUE(found) << error_text(found);
      EXPECT_TRUE(found->has_value());
    }
  }
}

}  // namespace
}  // namespace kelvaran::testing
