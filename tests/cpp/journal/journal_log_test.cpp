// The journal log: its directory and banner, segment names, sequences
// across rollover and reopening, reads and range queries, and what opening
// recovers from (a torn last segment, an interrupted segment creation).
#include "journal/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/data_segment_files.h"
#include "support/log_capture.h"
#include "support/os_limits.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

namespace fs = std::filesystem;

// Small segments, so that a few dozen records roll over several times.
constexpr JournalLogOptions kSmall{.max_segment_size = 8192,
                                   .initial_segment_size = 4096,
                                   .compress_level = 3,
                                   .compress_type = 0};
constexpr JournalLogOptions kRoomy{.max_segment_size = 1 << 20,
                                   .initial_segment_size = 4096,
                                   .compress_level = 3,
                                   .compress_type = 0};

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Distinct per sequence, so that a record read under the wrong sequence shows.
Bytes record_for(std::int64_t sequence, std::size_t len = 300) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(sequence * 7 + i % 13);
  return b;
}

class JournalLogTest : public ::testing::Test {
 protected:
  fs::path logs() const { return dir.path() / ".journal" / "logs"; }
  fs::path data() const { return logs() / "data"; }
  fs::path segment(std::uint64_t base) const { return data() / JournalLog::segment_name(base); }

  JournalLog open(const JournalLogOptions& options = kSmall) {
    auto log = JournalLog::open(logs(), options);
    EXPECT_TRUE(log) << error_text(log);
    return std::move(*log);
  }
  static void append_n(JournalLog& log, int n, std::size_t len = 300) {
    for (int i = 0; i < n; ++i) {
      const std::uint64_t expected = log.next_sequence();
      auto s = log.append(record_for(static_cast<std::int64_t>(expected), len));
      ASSERT_TRUE(s) << error_text(s);
      ASSERT_EQ(*s, expected);
    }
  }
  // Every sequence below the next one reads back its own record.
  static void expect_all_readable(JournalLog& log, std::size_t len = 300) {
    for (std::uint64_t s = 1; s < log.next_sequence(); ++s) {
      auto r = log.read(static_cast<std::int64_t>(s));
      ASSERT_TRUE(r) << error_text(r);
      ASSERT_TRUE(r->has_value()) << "sequence " << s;
      EXPECT_EQ((*r)->sequence, static_cast<std::int64_t>(s));
      EXPECT_EQ((*r)->data, record_for(static_cast<std::int64_t>(s), len)) << "sequence " << s;
    }
  }

  // Four records in segment 1, then segment 5 holding `contents`, as a kill
  // in the creation of the next segment leaves it.
  void four_records_then_segment5(const Bytes& contents) {
    fs::remove_all(logs());
    {
      JournalLog log = open();
      append_n(log, 4);
      ASSERT_TRUE(log.flush());
    }
    write_bytes(segment(5), contents);
  }
  // Segment 5 holds no record: a writable open removes it with a warning
  // and goes on from sequence 5.
  void expect_segment5_removed_at_writable_open() {
    LogCapture capture;
    JournalLog log = open();
    EXPECT_TRUE(capture.contains("[journal] removing segment \"" + segment(5).string() +
                                 "\" whose header was never written"));
    EXPECT_FALSE(fs::exists(segment(5)));
    EXPECT_EQ(log.next_sequence(), 5u);
    append_n(log, 2);
    expect_all_readable(log);
  }

  TempDir dir;
};

TEST_F(JournalLogTest, AFreshDirectoryGetsTheBannerAndTheFirstRecordSequenceOne) {
  JournalLog log = open();
  const Bytes banner = file_bytes(logs() / "meta");
  EXPECT_EQ(std::string(banner.begin(), banner.end()), "kelvaran journal v1\n");
  EXPECT_EQ(banner.size(), 20u);
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_TRUE(fs::is_empty(data()));
  EXPECT_FALSE(fs::exists(logs() / "queue"));
  EXPECT_EQ(log.next_sequence(), 1u);

  auto s = log.append(record_for(1));
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_EQ(*s, 1u);
  EXPECT_TRUE(fs::is_regular_file(data() / "00000000000000000001"));
  EXPECT_EQ(log.next_sequence(), 2u);
}

TEST_F(JournalLogTest, AnExistingMetaFileIsLeftAsItIs) {
  fs::create_directories(logs());
  const Bytes other = {'s', 'o', 'm', 'e', 't', 'h', 'i', 'n', 'g'};
  write_bytes(logs() / "meta", other);
  JournalLog log = open();
  EXPECT_EQ(file_bytes(logs() / "meta"), other);
}

TEST(JournalLogNameTest, SegmentNamesAreTwentyDigitsOfAPositiveSignedValue) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> base;
  };
  const Case cases[] = {
      {"00000000000000000001", 1},
      {"00000000000000000041", 41},
      {"09223372036854775807", 9223372036854775807u},
      {"00000000000000000000", std::nullopt},
      {"0000000000000000001", std::nullopt},    // 19 digits
      {"000000000000000000001", std::nullopt},  // 21 digits
      {"00000000000000000001.log", std::nullopt},
      {"09223372036854775808", std::nullopt},  // above the signed maximum
      {"99999999999999999999", std::nullopt},  // beyond 64 bits
      {"+0000000000000000001", std::nullopt},
      {"0000000000000000000a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JournalLog::parse_segment_name(fs::path("/x/data") / c.name), c.base);
  }
  EXPECT_EQ(JournalLog::segment_name(1), "00000000000000000001");
}

TEST_F(JournalLogTest, SequencesHaveNoGapsAcrossRolloverAndReopen) {
  {
    JournalLog log = open();
    append_n(log, 60);
    EXPECT_GE(log.segment_count(), 3u);
    expect_all_readable(log);
    ASSERT_TRUE(log.flush());
  }
  // Each segment is named by the sequence of its first record.
  std::vector<std::uint64_t> bases;
  for (const auto& e : fs::directory_iterator(data())) {
    bases.push_back(*JournalLog::parse_segment_name(e.path()));
  }
  std::sort(bases.begin(), bases.end());
  ASSERT_GE(bases.size(), 3u);
  EXPECT_EQ(bases.front(), 1u);

  JournalLog log = open();
  EXPECT_EQ(log.next_sequence(), 61u);
  // Only the last segment is opened by the open itself.
  EXPECT_EQ(log.open_segment_count(), 1u);
  append_n(log, 30);
  EXPECT_EQ(log.next_sequence(), 91u);
  expect_all_readable(log);
  EXPECT_EQ(log.open_segment_count(), log.segment_count());
}

TEST_F(JournalLogTest, TheLastSegmentsCountGivesTheNextSequence) {
  fs::create_directories(data());
  {
    auto seg = JournalSegment::create(segment(41), 41,
                                      {.segment_size = 1 << 20,
                                       .initial_size = 4096,
                                       .compress_level = 3,
                                       .compress_type = CompressType::Zstd});
    ASSERT_TRUE(seg) << error_text(seg);
    for (std::uint64_t s = 41; s < 51; ++s) {
      ASSERT_TRUE(seg->append(s, record_for(static_cast<std::int64_t>(s))));
    }
    ASSERT_TRUE(seg->flush());
  }
  JournalLog log = open();
  EXPECT_EQ(log.next_sequence(), 51u);
  auto r = log.read(45);
  ASSERT_TRUE(r && r->has_value()) << error_text(r);
  EXPECT_EQ((*r)->data, record_for(45));
  // Below the first segment there is nothing, and no error.
  auto below = log.read(40);
  ASSERT_TRUE(below);
  EXPECT_FALSE(below->has_value());
}

TEST_F(JournalLogTest, ReadsAndQueriesStayWithinTheSequencesThatExist) {
  JournalLog log = open();
  append_n(log, 12);
  auto seqs = [&](std::int64_t start, std::int64_t end) {
    auto q = log.query(start, end);
    EXPECT_TRUE(q) << error_text(q);
    std::vector<std::int64_t> out;
    for (const JournalEntry& e : q.value_or(std::vector<JournalEntry>{})) {
      EXPECT_EQ(e.data, record_for(e.sequence));
      out.push_back(e.sequence);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::int64_t start, end;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"end below start", 5, 3, {}},
      {"start below one", -10, 2, {1, 2}},
      {"end past the last", 10, 1000, {10, 11, 12}},
      {"one sequence", 7, 7, {7}},
      {"wholly past the last", 13, 20, {}},
      {"extremes",
       std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::int64_t>::max(),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seqs(c.start, c.end), c.expected);
  }
  for (std::int64_t s : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{13},
                         std::numeric_limits<std::int64_t>::max()}) {
    auto r = log.read(s);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_FALSE(r->has_value()) << s;
  }
}

TEST_F(JournalLogTest, StrayEntriesInTheDataDirectoryAreSkipped) {
  {
    JournalLog log = open();
    append_n(log, 3);
    ASSERT_TRUE(log.flush());
  }
  write_bytes(data() / "abc", Bytes{1, 2, 3});
  write_bytes(data() / "00000000000000000009.old", Bytes{1, 2, 3});
  fs::create_directory(data() / "00000000000000000100");
  LogCapture capture;
  JournalLog log = open();
  EXPECT_EQ(log.next_sequence(), 4u);
  EXPECT_EQ(log.segment_count(), 1u);
  std::vector<std::string> warnings;
  for (const LogRecord& r : capture.records()) {
    EXPECT_EQ(r.target, "kelvaran::journal::log");
    warnings.push_back(r.message);
  }
  std::sort(warnings.begin(), warnings.end());
  const std::vector<std::string> expected = {
      "[journal] skipping invalid segment filename: \"" +
          (data() / "00000000000000000009.old").string() + "\"",
      "[journal] skipping invalid segment filename: \"" + (data() / "abc").string() + "\"",
  };
  EXPECT_EQ(warnings, expected);
}

TEST_F(JournalLogTest, ASegmentWhoseHeaderNamesAnotherBaseFailsTheOpen) {
  fs::create_directories(data());
  // As the last segment, and behind a good one (checked without being opened).
  for (const bool behind_another : {false, true}) {
    SCOPED_TRACE(behind_another ? "earlier segment" : "last segment");
    fs::remove_all(data());
    fs::create_directories(data());
    {
      auto seg = JournalSegment::create(data() / "tmp", 6,
                                        {.segment_size = 1 << 20,
                                         .initial_size = 4096,
                                         .compress_level = 3,
                                         .compress_type = CompressType::Zstd});
      ASSERT_TRUE(seg);
    }
    fs::rename(data() / "tmp", segment(5));
    if (behind_another) {
      auto later = JournalSegment::create(segment(50), 50,
                                          {.segment_size = 1 << 20,
                                           .initial_size = 4096,
                                           .compress_level = 3,
                                           .compress_type = CompressType::Zstd});
      ASSERT_TRUE(later);
    }
    auto log = JournalLog::open(logs(), kSmall);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().to_string(),
              "invalid data: journal segment base_sequence mismatch: expected 5, got 6");
  }
}

TEST_F(JournalLogTest, ATornLastSegmentReopensWithTheRecordsBeforeTheTear) {
  std::uint64_t cut_at = 0;
  {
    JournalLog log = open(kRoomy);
    append_n(log, 5, 100);
    ASSERT_TRUE(log.flush());
    // Record 5 is the last 112 bytes (12 header + 100 data) of the block.
    cut_at = 108 + 16 + 4 * 112 + 50;
  }
  Bytes b = file_bytes(segment(1));
  b.resize(cut_at);
  write_bytes(segment(1), b);

  JournalLog log = open(kRoomy);
  EXPECT_EQ(log.next_sequence(), 5u);
  expect_all_readable(log, 100);
  // The torn record's sequence is handed out again: it was never durable.
  auto s = log.append(record_for(5, 100));
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_EQ(*s, 5u);
  expect_all_readable(log, 100);
}

TEST_F(JournalLogTest, J1ALastSegmentWhoseCreationWasInterruptedIsRemoved) {
  struct Case {
    const char* name;
    Bytes contents;
  };
  const Case cases[] = {
      {"empty file", {}},
      {"sized, nothing written", Bytes(4096, 0)},
      {"five bytes", Bytes(5, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    four_records_then_segment5(c.contents);

    {
      // A read-only open skips it and leaves it there.
      LogCapture capture;
      auto ro = JournalLog::open_read_only(logs(), kSmall);
      ASSERT_TRUE(ro && ro->has_value()) << error_text(ro);
      EXPECT_EQ((*ro)->next_sequence(), 5u);
      EXPECT_TRUE(fs::exists(segment(5)));
      EXPECT_TRUE(capture.contains("whose header was never written"));
    }
    expect_segment5_removed_at_writable_open();
  }
}

// A kill can stop the header write after any byte. Whatever part of the
// header it left, with zeros after it, the segment holds no record: a
// read-only open skips it, a writable one removes it, and the records
// before it are read. Once the state length is written the header reads
// whole (the state words are rebuilt at open), and the segment opens empty.
// Anything else in such a file is damage and stays.
TEST_F(JournalLogTest, J1ALastSegmentWhoseHeaderWriteWasCutOffIsTreatedAsNeverWritten) {
  Bytes header;
  {
    auto created = JournalSegment::create(segment(5), 5,
                                          {.segment_size = 1 << 20,
                                           .initial_size = 4096,
                                           .compress_level = 3,
                                           .compress_type = CompressType::Zstd});
    ASSERT_TRUE(created) << error_text(created);
    header = file_bytes(segment(5));
  }
  ASSERT_EQ(header.size(), 4096u);
  const auto cut = [&](std::size_t written) {
    Bytes b(header.size(), 0);
    std::copy_n(header.begin(), written, b.begin());
    return b;
  };
  enum class Outcome { NeverWritten, OpensEmpty, Damage };
  struct Case {
    const char* name;
    Bytes contents;
    Outcome outcome;
  };
  constexpr Outcome kNever = Outcome::NeverWritten;
  std::vector<Case> cases = {
      {"half the magic", cut(2), kNever},
      {"the magic", cut(4), kNever},
      {"magic and version", cut(6), kNever},
      {"and the file type", cut(7), kNever},
      {"the common prefix", cut(9), kNever},
      {"and the creation time", cut(20), kNever},
      {"cut inside the base sequence", cut(23 + 1), kNever},
      {"every TLV but the last byte", cut(49), kNever},
      {"every TLV", cut(50), kNever},
      {"and the state length", cut(52), Outcome::OpensEmpty},
      {"cut inside the pending block word", cut(88), Outcome::OpensEmpty},
  };
  Bytes wrong_base = cut(31);
  wrong_base[23] = 6;
  cases.push_back({"a base sequence other than the name's", wrong_base, Outcome::Damage});
  Bytes other_type = cut(9);
  other_type[6] = 1;
  cases.push_back({"another file type", other_type, Outcome::Damage});
  Bytes set_behind = cut(20);
  set_behind[300] = 1;
  cases.push_back({"a byte set behind the zeros", set_behind, Outcome::Damage});
  Bytes set_far = cut(20);
  set_far.resize(16384, 0);
  set_far[10000] = 1;
  cases.push_back({"a byte set past the first 4 KiB", set_far, Outcome::Damage});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    four_records_then_segment5(c.contents);
    if (c.outcome == Outcome::Damage) {
      EXPECT_FALSE(JournalLog::open_read_only(logs(), kSmall));
      EXPECT_FALSE(JournalLog::open(logs(), kSmall));
      EXPECT_EQ(file_bytes(segment(5)), c.contents);
      continue;
    }
    if (c.outcome == Outcome::OpensEmpty) {
      JournalLog log = open();
      EXPECT_EQ(log.segment_count(), 2u);
      EXPECT_EQ(log.next_sequence(), 5u);
      append_n(log, 2);
      expect_all_readable(log);
      continue;
    }
    {
      LogCapture capture;
      auto ro = JournalLog::open_read_only(logs(), kSmall);
      ASSERT_TRUE(ro && ro->has_value()) << error_text(ro);
      EXPECT_EQ((*ro)->next_sequence(), 5u);
      expect_all_readable(**ro);
      EXPECT_TRUE(capture.contains("[journal] skipping segment \"" + segment(5).string() +
                                   "\" whose header was never written"));
      EXPECT_EQ(file_bytes(segment(5)), c.contents);
    }
    expect_segment5_removed_at_writable_open();
  }
}

TEST_F(JournalLogTest, AnUnwrittenHeaderBeforeTheLastSegmentIsDamageAndFailsTheOpen) {
  fs::create_directories(data());
  write_bytes(segment(1), Bytes(4096, 0));
  {
    auto later = JournalSegment::create(segment(10), 10,
                                        {.segment_size = 1 << 20,
                                         .initial_size = 4096,
                                         .compress_level = 3,
                                         .compress_type = CompressType::Zstd});
    ASSERT_TRUE(later);
  }
  auto log = JournalLog::open(logs(), kSmall);
  ASSERT_FALSE(log);
  EXPECT_TRUE(fs::exists(segment(1)));
}

TEST_F(JournalLogTest, AReadOnlyOpenWithoutTheDirectoryHasNoLogAndCreatesNothing) {
  auto none = JournalLog::open_read_only(logs(), kSmall);
  ASSERT_TRUE(none) << error_text(none);
  EXPECT_FALSE(none->has_value());
  fs::create_directories(logs());
  auto still_none = JournalLog::open_read_only(logs(), kSmall);
  ASSERT_TRUE(still_none) << error_text(still_none);
  EXPECT_FALSE(still_none->has_value());
  EXPECT_FALSE(fs::exists(logs() / "meta"));
  EXPECT_FALSE(fs::exists(data()));
}

// Only an unfinished creation leaves nothing but zeros; records behind a
// zeroed prefix are damage, and removing the file would lose them.
TEST_F(JournalLogTest, ALastSegmentWithRecordsBehindAZeroPrefixFailsTheOpenAndStays) {
  {
    JournalLog log = open();
    append_n(log, 4);
    ASSERT_TRUE(log.flush());
  }
  Bytes b = file_bytes(segment(1));
  std::fill_n(b.begin(), kHeaderPrefixLen, std::uint8_t{0});
  write_bytes(segment(1), b);

  auto ro = JournalLog::open_read_only(logs(), kSmall);
  EXPECT_FALSE(ro);
  auto rw = JournalLog::open(logs(), kSmall);
  ASSERT_FALSE(rw);
  EXPECT_NE(error_text(rw).find("invalid file magic"), std::string::npos) << error_text(rw);
  EXPECT_EQ(file_bytes(segment(1)), b);
}

TEST_F(JournalLogTest, AReadOnlyLogReadsEverySegmentAndRefusesAppends) {
  {
    JournalLog log = open();
    append_n(log, 40);
    ASSERT_TRUE(log.flush());
  }
  const Bytes before = file_bytes(segment(1));
  auto ro = JournalLog::open_read_only(logs(), kSmall);
  ASSERT_TRUE(ro && ro->has_value()) << error_text(ro);
  JournalLog& log = **ro;
  EXPECT_EQ(log.next_sequence(), 41u);
  expect_all_readable(log);
  auto refused = log.append(record_for(41));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid data: read-only journal cannot append records");
  EXPECT_TRUE(log.flush());
  EXPECT_EQ(file_bytes(segment(1)), before);
}

TEST_F(JournalLogTest, ARecordTooLargeForAFreshSegmentLeavesTheSequenceForTheNext) {
  JournalLog log = open();
  append_n(log, 2);
  auto too_big = log.append(Bytes(20000, 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), ErrorKind::SegmentFull);
  EXPECT_EQ(log.next_sequence(), 3u);
  // The empty segment the failed rollover left takes the next record.
  append_n(log, 3);
  expect_all_readable(log);
  ASSERT_TRUE(log.flush());
  JournalLog reopened = open();
  EXPECT_EQ(reopened.next_sequence(), 6u);
  expect_all_readable(reopened);
}

// A record too large for a fresh segment leaves an empty last segment, which
// the next rollover creates anew under the same name. When that creation
// fails (here for want of disk space) after emptying the old file, the log
// must not go on appending through the old segment's mapping: the file
// under it is empty, or gone, and the next append would fault or write
// where no reopen finds it. The record goes to the segment before, if any,
// or to a fresh one, under the sequence it was due.
TEST(JournalLogRolloverTest,
     AnEmptySegmentThatCannotBeCreatedAnewIsNotWrittenThroughItsOldMapping) {
  constexpr JournalLogOptions kFixed{.max_segment_size = 4096,
                                     .initial_segment_size = 4096,
                                     .compress_level = 3,
                                     .compress_type = 0};
  const Bytes too_big(8000, 7);
  struct Case {
    const char* name;
    int before;  // records appended before the one too large
  };
  for (const Case& c : {Case{"first segment", 0}, Case{"after a segment with records", 2}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Path logs = dir.path() / ".journal" / "logs";
    auto log = JournalLog::open(logs, kFixed);
    ASSERT_TRUE(log) << error_text(log);
    for (int i = 1; i <= c.before; ++i) ASSERT_TRUE(log->append(record_for(i)));
    auto full = log->append(too_big);
    ASSERT_FALSE(full);
    ASSERT_EQ(full.error().kind(), ErrorKind::SegmentFull) << error_text(full);
    {
      ScopedFileSizeLimit full_disk(1024);
      auto failed = log->append(too_big);
      ASSERT_FALSE(failed);
      ASSERT_EQ(failed.error().kind(), ErrorKind::Io) << error_text(failed);
    }
    const auto due = static_cast<std::uint64_t>(c.before + 1);
    EXPECT_EQ(log->next_sequence(), due);

    // In a child first: an append through the old mapping dies of SIGBUS.
    ASSERT_EXIT(
        {
          auto s = log->append(record_for(static_cast<std::int64_t>(due)));
          std::_Exit(s && *s == due ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    for (std::uint64_t s = due; s < due + 3; ++s) {
      auto got = log->append(record_for(static_cast<std::int64_t>(s)));
      ASSERT_TRUE(got) << error_text(got);
      EXPECT_EQ(*got, s);
    }
    ASSERT_TRUE(log->flush());
    auto reopened = JournalLog::open(logs, kFixed);
    ASSERT_TRUE(reopened) << error_text(reopened);
    EXPECT_EQ(reopened->next_sequence(), due + 3);
    for (std::uint64_t s = 1; s < due + 3; ++s) {
      auto r = reopened->read(static_cast<std::int64_t>(s));
      ASSERT_TRUE(r && r->has_value()) << "sequence " << s << ": " << error_text(r);
      EXPECT_EQ((*r)->data, record_for(static_cast<std::int64_t>(s)));
    }
  }
}

// The same rollover, failing before the create gets to touch the file (no
// descriptor left to open it with). The empty segment is still on disk
// while the segment before it takes the next records; left there, it would
// become the last segment at the next open and hide those records under
// sequences the log hands out again.
TEST_F(JournalLogTest, AnEmptySegmentThatCannotBeOpenedAnewDoesNotHideTheRecordsAfterIt) {
  constexpr JournalLogOptions kFixed{.max_segment_size = 4096,
                                     .initial_segment_size = 4096,
                                     .compress_level = 3,
                                     .compress_type = 0};
  const Bytes too_big(8000, 7);
  {
    JournalLog log = open(kFixed);
    append_n(log, 2);
    auto full = log.append(too_big);
    ASSERT_FALSE(full);
    ASSERT_EQ(full.error().kind(), ErrorKind::SegmentFull) << error_text(full);
    ASSERT_TRUE(fs::exists(segment(3)));
    {
      ScopedDescriptorLimit no_open(3);
      auto failed = log.append(too_big);
      ASSERT_FALSE(failed);
      ASSERT_EQ(failed.error().kind(), ErrorKind::Io) << error_text(failed);
    }
    append_n(log, 3);
    EXPECT_EQ(log.next_sequence(), 6u);
    expect_all_readable(log);
    ASSERT_TRUE(log.flush());
  }
  JournalLog reopened = open(kFixed);
  EXPECT_EQ(reopened.next_sequence(), 6u);
  expect_all_readable(reopened);
  append_n(reopened, 1);
  EXPECT_EQ(reopened.next_sequence(), 7u);
}

TEST_F(JournalLogTest, ATruncatedEarlierSegmentLeavesAGapThatReadsSkip) {
  {
    JournalLog log = open();
    append_n(log, 40);
    ASSERT_TRUE(log.flush());
  }
  // Cut the first segment right after the header of its first block: it
  // opens (on first read) with no record at all.
  Bytes b = file_bytes(segment(1));
  b.resize(108);
  write_bytes(segment(1), b);

  JournalLog log = open();
  EXPECT_EQ(log.next_sequence(), 41u);
  auto first = log.read(1);
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_FALSE(first->has_value());
  auto all = log.query(1, 40);
  ASSERT_TRUE(all) << error_text(all);
  ASSERT_FALSE(all->empty());
  EXPECT_GT(all->front().sequence, 1);
  EXPECT_EQ(all->back().sequence, 40);
}

}  // namespace
}  // namespace kelvaran::testing
