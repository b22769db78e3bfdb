/*
 * Checks the dataset meta file format. An 8-byte header holds four magic bytes, a little-endian
 * u16 version and a u16 payload length, followed by a payload of entries, each a one-byte tag, a
 * u16 width and a value of that width. The helpers build these bytes independently of the encoder,
 * so write tests compare exact bytes and read tests craft malformed input. Reading checks the
 * header, walks the entries (later repeats win, unknown tags and mismatched widths are skipped),
 * applies defaults, then validates fields in a fixed order, each with its own InvalidData message.
 * payload_of and read_payload check only the two lengths.
 */
#include "dataset/meta.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/file.h"

namespace kelvaran {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Appends the low `width` bytes of v, least significant first; for example v = 0x0102 with width 2
// pushes 0x02 then 0x01. Higher bits are dropped.
void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One TLV entry, built here rather than by the code under test.
Bytes entry(std::uint8_t tag, std::uint64_t value, int width) {
  // The header is three bytes, so an 8-byte value makes an 11-byte entry and a 1-byte value a
  // 4-byte entry.
  Bytes out = {tag};
  put_le(out, static_cast<std::uint64_t>(width), 2);
  put_le(out, value, width);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A whole file around `payload`; the payload length field is the payload's
// size unless given.
Bytes meta_file(const Bytes& payload, std::uint16_t version = 1,
                std::optional<std::uint16_t> payload_len = std::nullopt) {
  // An explicit payload_len lets a test claim a length that disagrees with the bytes actually
  // appended.
  Bytes out = {'K', 'V', 'A', 'M'};
  put_le(out, version, 2);
  put_le(out, payload_len.value_or(static_cast<std::uint16_t>(payload.size())), 2);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The four entries a readable file cannot do without.
Bytes required_entries() {
  // These are tag 1 (data segment size 1 MiB), tag 2 (index segment size 64 KiB), tag 3 (compress
  // level 4) and tag 9 (compress type 1), 30 bytes in all.
  return concat({entry(1, 1 << 20, 8), entry(2, 1 << 16, 8), entry(3, 4, 1), entry(9, 1, 1)});
}

DatasetMeta sample_meta() {
  DatasetMeta m;
  m.data_segment_size = 64ull << 20;
  m.index_segment_size = 16ull << 20;
  m.create_time = 1'700'000'000'123;
  m.initial_data_segment_size = 256ull << 10;
  m.initial_index_segment_size = 16ull << 10;
  m.retention_window = 86'400;
  m.timestamp_units_per_second = 1000;
  m.compress_level = 6;
  m.compress_type = 1;
  m.index_continuous = 1;
  m.enable_journal = 0;
  return m;
}

// A wrongly accepted file yields "(parsed)", so it fails as a string mismatch instead of aborting;
// every rejection must also be InvalidData.
std::string parse_error(const Bytes& file) {
  auto r = DatasetMeta::parse(file);
  if (r) return "(parsed)";
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  return r.error().to_string();
}

// ---- Writing ----

TEST(MetaWrite, FileIsThe101BytesInTheFixedEntryOrder) {
  TempDir dir;
  const Path path = dir / "meta";
  ASSERT_TRUE(sample_meta().write(path));
  auto bytes = read_file(path);
  ASSERT_TRUE(bytes);

  // The writer emits all eleven entries in tag order 1, 2, 3, 9, 4, 5, 6, 7, 8, 10, 11. The
  // trailing numbers are each entry's starting offset in the file.
  const Bytes expected = meta_file(concat({
      entry(1, 64ull << 20, 8),        // offset 8
      entry(2, 16ull << 20, 8),        // 19
      entry(3, 6, 1),                  // 30
      entry(9, 1, 1),                  // 34
      entry(4, 1'700'000'000'123, 8),  // 38
      entry(5, 1, 1),                  // 49
      entry(6, 256ull << 10, 8),       // 53
      entry(7, 16ull << 10, 8),        // 64
      entry(8, 86'400, 8),             // 75
      entry(10, 0, 1),                 // 86
      entry(11, 1000, 8),              // 90
  }));
  // The total is 8 header bytes, plus seven 11-byte entries (77), plus four 4-byte entries (16),
  // which makes 101.
  ASSERT_EQ(expected.size(), 101u);
  EXPECT_EQ(*bytes, expected);
  // The tag bytes at these offsets pin the out-of-numeric order of tags 9, 10 and 11.
  EXPECT_EQ((*bytes)[34], 9);
  EXPECT_EQ((*bytes)[86], 10);
  EXPECT_EQ((*bytes)[90], 11);
}

TEST(MetaWrite, WrittenFileReadsBackToTheSameRecord) {
  TempDir dir;
  const Path path = dir / "meta";
  const DatasetMeta m = sample_meta();
  ASSERT_TRUE(m.write(path));
  auto back = DatasetMeta::read(path);
  ASSERT_TRUE(back) << back.error().to_string();
  // Equality compares the whole record, so any field lost in encoding or decoding fails here.
  EXPECT_EQ(*back, m);
}

TEST(MetaWrite, RewritingReplacesTheWholeFile) {
  TempDir dir;
  const Path path = dir / "meta";
  // The 500 bytes of filler are longer than a meta file, so a leftover tail after the rewrite
  // would show up as the wrong size.
  ASSERT_TRUE(write_file(path, Bytes(500, 0xAB)));
  ASSERT_TRUE(sample_meta().write(path));
  auto bytes = read_file(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kMetaFileLen);
}

TEST(MetaWrite, FromOptionsCarriesEveryOptionAndTheCreationTime) {
  auto options = DatasetOptionsBuilder()
                     .data_segment_size(1 << 22)
                     .index_segment_size(1 << 18)
                     .initial_data_segment_size(1 << 20)
                     .initial_index_segment_size(1 << 14)
                     .retention_window(3600)
                     .timestamp_units_per_second(1'000'000)
                     .compress_level(2)
                     .compress_type(1)
                     .index_continuous(1)
                     .enable_journal(true)
                     .build();
  ASSERT_TRUE(options);
  // The second argument becomes create_time; the boolean enable_journal turns into 1 or 0.
  const DatasetMeta m = DatasetMeta::from_options(*options, 42);
  EXPECT_EQ(m.data_segment_size, 1u << 22);
  EXPECT_EQ(m.index_segment_size, 1u << 18);
  EXPECT_EQ(m.initial_data_segment_size, 1u << 20);
  EXPECT_EQ(m.initial_index_segment_size, 1u << 14);
  EXPECT_EQ(m.retention_window, 3600u);
  EXPECT_EQ(m.timestamp_units_per_second, 1'000'000u);
  EXPECT_EQ(m.compress_level, 2);
  EXPECT_EQ(m.compress_type, 1);
  EXPECT_EQ(m.index_continuous, 1);
  EXPECT_EQ(m.enable_journal, 1);
  EXPECT_EQ(m.create_time, 42u);

  DatasetOptions plain;  // enable_journal defaults to false
  EXPECT_EQ(DatasetMeta::from_options(plain, 0).enable_journal, 0);
}

// ---- Reading ----

TEST(MetaRead, AbsentEntriesTakeTheirDefaults) {
  // With only the required entries present, create_time, index_continuous, retention_window and
  // timestamp units read 0, enable_journal reads 1, and the initial sizes fall back to the segment
  // sizes.
  auto m = DatasetMeta::parse(meta_file(required_entries()));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->data_segment_size, 1u << 20);
  EXPECT_EQ(m->index_segment_size, 1u << 16);
  EXPECT_EQ(m->compress_level, 4);
  EXPECT_EQ(m->compress_type, 1);
  EXPECT_EQ(m->create_time, 0u);
  EXPECT_EQ(m->index_continuous, 0);
  EXPECT_EQ(m->retention_window, 0u);
  EXPECT_EQ(m->timestamp_units_per_second, 0u);
  EXPECT_EQ(m->enable_journal, 1);
  EXPECT_EQ(m->initial_data_segment_size, 1u << 20);
  EXPECT_EQ(m->initial_index_segment_size, 1u << 16);

  // Without tag 3 the level is 0.
  auto no_level =
      DatasetMeta::parse(meta_file(concat({entry(1, 100, 8), entry(2, 100, 8), entry(9, 0, 1)})));
  ASSERT_TRUE(no_level);
  EXPECT_EQ(no_level->compress_level, 0);
}

TEST(MetaRead, InitialSizesOfZeroReadAsTheSegmentSizes) {
  DatasetMeta in = sample_meta();
  in.initial_data_segment_size = 0;
  in.initial_index_segment_size = 0;
  // A zero initial size written by encode reads back as the matching segment size, so zero acts as
  // unset.
  auto m = DatasetMeta::parse(in.encode());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->initial_data_segment_size, in.data_segment_size);
  EXPECT_EQ(m->initial_index_segment_size, in.index_segment_size);
}

TEST(MetaRead, EntryRulesForWidthsRepeatsAndUnknownTags) {
  // A known tag with another width is skipped; a repeated tag keeps the last
  // value; an unknown tag is skipped; bytes after the payload are ignored.
  Bytes payload = concat({required_entries(), entry(4, 77, 4), entry(10, 5, 8), entry(8, 10, 8),
                          entry(8, 20, 8), entry(200, 0xFFFF, 2), entry(1, 1 << 21, 8)});
  Bytes file = meta_file(payload);
  file.insert(file.end(), {0xDE, 0xAD});
  auto m = DatasetMeta::parse(file);
  ASSERT_TRUE(m) << m.error().to_string();
  // Tag 4 at width 4 was skipped, leaving 0. Tag 10 at width 8 was skipped too, so its value 5
  // never reaches the 0-or-1 check. Tag 8 keeps 20, the later value, and tag 1 ends at 1 << 21.
  // The initial data size follows that final value, so the fallback is applied after all entries
  // are read.
  EXPECT_EQ(m->create_time, 0u);
  EXPECT_EQ(m->enable_journal, 1);
  EXPECT_EQ(m->retention_window, 20u);
  EXPECT_EQ(m->data_segment_size, 1u << 21);
  EXPECT_EQ(m->initial_data_segment_size, 1u << 21);
}

TEST(MetaRead, BoundaryValuesAreAccepted) {
  // Every value sits exactly on its limit: level 9, index_continuous 1, initial sizes equal to the
  // segment sizes, and a retention window of i64::MAX.
  Bytes payload = concat({entry(1, 1000, 8), entry(2, 500, 8), entry(3, 9, 1), entry(9, 0, 1),
                          entry(5, 1, 1), entry(6, 1000, 8), entry(7, 500, 8),
                          entry(8, std::numeric_limits<std::int64_t>::max(), 8)});
  auto m = DatasetMeta::parse(meta_file(payload));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->compress_level, 9);
  EXPECT_EQ(m->retention_window,
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(m->initial_data_segment_size, 1000u);
}

struct MalformedCase {
  const char* name;
  Bytes file;
  std::string message;
};

std::vector<MalformedCase> malformed_cases() {
  const Bytes good = meta_file(required_entries());
  Bytes bad_magic = good;
  bad_magic[3] = 'R';
  // The zero-byte payload claims 500 bytes as well, yet the magic error wins, so the magic is
  // checked before the length.
  Bytes bad_magic_and_length = meta_file({}, 1, 500);
  bad_magic_and_length[0] = 'X';
  Bytes cut = good;
  // Dropping one byte leaves the header's payload length one byte longer than the file holds.
  cut.pop_back();
  // Entry {4, 8, 0, 1, 2, 3} announces 8 value bytes but has 3. Under 3 leftover bytes cannot form
  // an entry header. In the enable_journal cases, an entry announcing 0xFFFF bytes or a lone
  // trailing byte follows the bad value, and the journal error still wins. So enable_journal is
  // rejected as its entry is read, ahead of later structural errors.
  return {
      {"7 bytes", Bytes(good.begin(), good.begin() + 7), "invalid data: meta file too short"},
      {"empty file", {}, "invalid data: meta file too short"},
      {"wrong magic", bad_magic, "invalid data: invalid meta magic"},
      {"wrong magic before a bad length", bad_magic_and_length, "invalid data: invalid meta magic"},
      {"payload longer than the file", cut, "invalid data: meta file truncated"},
      {"entry claiming more than remains",
       meta_file(concat({required_entries(), {4, 8, 0, 1, 2, 3}})),
       "invalid data: meta TLV entry truncated"},
      {"two stray bytes", meta_file(concat({required_entries(), {4, 8}})),
       "invalid data: meta TLV data has trailing partial entry"},
      {"payload of one byte", meta_file({1}),
       "invalid data: meta TLV data has trailing partial entry"},
      {"payload of two bytes", meta_file({1, 8}),
       "invalid data: meta TLV data has trailing partial entry"},
      {"empty payload", meta_file({}), "invalid data: meta missing data_segment_size"},
      {"enable_journal 2", meta_file(concat({required_entries(), entry(10, 2, 1)})),
       "invalid data: meta enable_journal must be 0 or 1"},
      {"enable_journal 2 before a malformed entry",
       meta_file(concat({entry(10, 2, 1), {1, 0xFF, 0xFF}})),
       "invalid data: meta enable_journal must be 0 or 1"},
      {"enable_journal 2 before trailing bytes", meta_file(concat({entry(10, 2, 1), {7}})),
       "invalid data: meta enable_journal must be 0 or 1"},
      {"data_segment_size 0", meta_file(concat({entry(1, 0, 8), entry(2, 1, 8), entry(9, 0, 1)})),
       "invalid data: meta missing data_segment_size"},
      {"data_segment_size of the wrong width",
       meta_file(concat({entry(1, 5, 4), entry(2, 1, 8), entry(9, 0, 1)})),
       "invalid data: meta missing data_segment_size"},
      {"index_segment_size absent", meta_file(concat({entry(1, 1, 8), entry(9, 0, 1)})),
       "invalid data: meta missing index_segment_size"},
      {"index_segment_size 0", meta_file(concat({entry(1, 1, 8), entry(2, 0, 8), entry(9, 0, 1)})),
       "invalid data: meta missing index_segment_size"},
      {"compress_level 10", meta_file(concat({required_entries(), entry(3, 10, 1)})),
       "invalid data: meta compress_level must be <= 9"},
      {"compress_type absent", meta_file(concat({entry(1, 1, 8), entry(2, 1, 8)})),
       "invalid data: meta missing compress_type"},
      {"compress_type 2", meta_file(concat({required_entries(), entry(9, 2, 1)})),
       "invalid data: unknown compress_type 2"},
      {"index_continuous 2", meta_file(concat({required_entries(), entry(5, 2, 1)})),
       "invalid data: meta index_continuous must be 0 or 1"},
      {"initial data size above the segment size",
       meta_file(concat({required_entries(), entry(6, (1 << 20) + 1, 8)})),
       "invalid data: meta initial_data_segment_size exceeds data_segment_size"},
      {"initial index size above the segment size",
       meta_file(concat({required_entries(), entry(7, (1 << 16) + 1, 8)})),
       "invalid data: meta initial_index_segment_size exceeds index_segment_size"},
      {"retention window above i64::MAX",
       meta_file(concat({required_entries(), entry(8, 1ull << 63, 8)})),
       "invalid data: retention_window must be <= i64::MAX, got 9223372036854775808"},
  };
}

TEST(MetaRead, EachMalformedFileFailsWithItsOwnMessage) {
  for (const auto& c : malformed_cases()) EXPECT_EQ(parse_error(c.file), c.message) << c.name;
}

// Structural errors are absent throughout, so only the field checks' order is exercised.
TEST(MetaRead, ChecksRunInTheirOrder) {
  // Every field is wrong at first; each step repairs the one whose message
  // came out, so the next message shows which check runs next.
  struct Step {
    std::uint8_t tag;
    std::uint64_t fixed_value;
    int width;
    const char* message;
  };
  // Tag 9 is repaired twice: first to 3, to expose the unknown-type check, then to 0, which the
  // reader accepts.
  const Step steps[] = {
      {1, 1000, 8, "invalid data: meta missing data_segment_size"},
      {2, 1000, 8, "invalid data: meta missing index_segment_size"},
      {3, 9, 1, "invalid data: meta compress_level must be <= 9"},
      {9, 3, 1, "invalid data: meta missing compress_type"},
      {9, 0, 1, "invalid data: unknown compress_type 3"},
      {5, 0, 1, "invalid data: meta index_continuous must be 0 or 1"},
      {6, 1000, 8, "invalid data: meta initial_data_segment_size exceeds data_segment_size"},
      {7, 1000, 8, "invalid data: meta initial_index_segment_size exceeds index_segment_size"},
      {8, 0, 8, "invalid data: retention_window must be <= i64::MAX, got 18446744073709551615"},
  };
  // Tags 1 and 2 are zero, level 200, index_continuous 7, both initial sizes 2000, retention all
  // ones, and tag 9 is absent.
  Bytes payload = concat({entry(1, 0, 8), entry(2, 0, 8), entry(3, 200, 1), entry(5, 7, 1),
                          entry(6, 2000, 8), entry(7, 2000, 8), entry(8, ~0ull, 8)});
  for (const auto& s : steps) {
    EXPECT_EQ(parse_error(meta_file(payload)), s.message);
    // Later entries win, so appending the repaired value fixes the field.
    Bytes fix = entry(s.tag, s.fixed_value, s.width);
    payload.insert(payload.end(), fix.begin(), fix.end());
  }
  // With every field repaired by a later entry, the same payload now parses.
  EXPECT_TRUE(DatasetMeta::parse(meta_file(payload)));
}

TEST(MetaRead, VersionZeroIsSilentAndVersionTwoWarnsAndReadsKnownEntries) {
  {
    LogCapture logs;
    // Version 0 parses without logging anything.
    EXPECT_TRUE(DatasetMeta::parse(meta_file(required_entries(), 0)));
    EXPECT_TRUE(logs.records().empty());
  }
  LogCapture logs;
  Bytes payload = concat({required_entries(), entry(42, 7, 8)});
  // Version 2 still parses, skipping the unknown tag 42, and logs exactly one warning.
  auto m = DatasetMeta::parse(meta_file(payload, 2));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->data_segment_size, 1u << 20);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "kelvaran::meta");
  EXPECT_EQ(records[0].message, "Meta file has version 2, expected 1");
}

TEST(MetaRead, AFileThatCannotBeReadIsAnIoErrorWithTheSystemText) {
  TempDir dir;
  auto r = DatasetMeta::read(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // A missing file is an Io error carrying the system's text for ENOENT.
  EXPECT_EQ(r.error().to_string(), "I/O error: No such file or directory (os error 2)");
  // Wrapped: the outer error is a general one that only carries the text.
  EXPECT_EQ(r.error().os_code(), 0);

  // A directory in place of the file fails the read itself.
  auto d = DatasetMeta::read(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), ErrorKind::Io);
  // For a directory, the open may succeed while the read fails; either way the error is Io with
  // EISDIR's text.
  EXPECT_EQ(d.error().to_string(), "I/O error: " + os_error_text(EISDIR));
}

TEST(MetaRead, AHugeFileIsReadOnlyAsFarAsItsPayloadCanReach) {
  // A sparse terabyte behind a sound meta file: the bytes after the payload
  // are ignored, so they must not be loaded either.
  TempDir dir;
  const Path path = dir / "meta";
  ASSERT_TRUE(sample_meta().write(path));
  // The file is stretched sparsely to 1 TiB after the written bytes.
  std::filesystem::resize_file(path, std::uint64_t{1} << 40);

  auto m = DatasetMeta::read(path);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(*m, sample_meta());
  auto copied = DatasetMeta::read_payload(path);
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(copied->size(), kMetaPayloadLen);

  // The longest payload a length field can announce is still read whole:
  // the required entries, then one unknown entry filling the rest.
  Bytes payload = required_entries();
  // The payload totals exactly 0xFFFF: 30 bytes of required entries, a 3-byte header and 65535 −
  // 30 − 3 = 65502 fill bytes.
  const std::size_t fill = 0xFFFF - payload.size() - kTlvEntryHeaderLen;
  payload.push_back(201);
  put_le(payload, fill, 2);
  payload.resize(payload.size() + fill, 0);
  const Bytes longest = meta_file(payload);
  ASSERT_EQ(longest.size(), kMetaPayloadOffset + 0xFFFF);
  ASSERT_TRUE(write_file(path, longest));
  std::filesystem::resize_file(path, std::uint64_t{1} << 40);
  auto l = DatasetMeta::read(path);
  ASSERT_TRUE(l) << l.error().to_string();
  // A level of 4 from the required entries shows the parse went through the full 0xFFFF-byte
  // payload.
  EXPECT_EQ(l->compress_level, 4);
  auto lp = DatasetMeta::read_payload(path);
  ASSERT_TRUE(lp) << lp.error().to_string();
  EXPECT_EQ(lp->size(), 0xFFFFu);
}

TEST(MetaRead, ReadValidatesWhatIsOnDisk) {
  TempDir dir;
  const Path path = dir / "meta";
  ASSERT_TRUE(write_file(path, meta_file(concat({required_entries(), entry(5, 3, 1)}))));
  // read applies the same field validation as parse, not just the header checks.
  auto r = DatasetMeta::read(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid data: meta index_continuous must be 0 or 1");
}

// ---- The raw payload ----

TEST(MetaPayload, IsACopyOfTheTlvEntriesOfAWrittenFile) {
  TempDir dir;
  const Path path = dir / "meta";
  ASSERT_TRUE(sample_meta().write(path));
  auto payload = DatasetMeta::read_payload(path);
  ASSERT_TRUE(payload);
  const Bytes file = sample_meta().encode();
  EXPECT_EQ(payload->size(), kMetaPayloadLen);
  // The raw payload is the encoded file from the payload offset to its end.
  EXPECT_EQ(*payload, Bytes(file.begin() + kMetaPayloadOffset, file.end()));
}

TEST(MetaPayload, ChecksOnlyTheTwoLengths) {
  struct Case {
    const char* name;
    Bytes file;
    std::optional<Bytes> payload;  // nullopt: fails with `message`
    std::string message;
  };
  Bytes wrong_magic = meta_file({1, 2, 3});
  wrong_magic[0] = 'Z';
  Bytes trailing = meta_file({1, 2, 3});
  trailing.push_back(9);
  // Only a file under the header size or a payload running past the end fails; magic, version,
  // entry contents and trailing bytes go unchecked.
  const Case cases[] = {
      {"7 bytes", Bytes(7, 0), std::nullopt, "invalid data: meta file too short"},
      {"payload past the end", meta_file({1, 2, 3}, 1, 4), std::nullopt,
       "invalid data: meta file truncated"},
      {"wrong magic", wrong_magic, Bytes{1, 2, 3}, ""},
      {"version 9, garbage entries", meta_file({0xFF, 0xFF}, 9), Bytes{0xFF, 0xFF}, ""},
      {"bytes after the payload", trailing, Bytes{1, 2, 3}, ""},
      {"empty payload", meta_file({}), Bytes{}, ""},
  };
  for (const auto& c : cases) {
    auto r = DatasetMeta::payload_of(c.file);
    if (c.payload) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.payload) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.message) << c.name;
    }
  }
  // The same wrong-magic file fails the full read.
  EXPECT_EQ(parse_error(wrong_magic), "invalid data: invalid meta magic");
}

TEST(MetaPayload, ReadFailuresAreIo) {
  TempDir dir;
  auto r = DatasetMeta::read_payload(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // Unlike read, the error from read_payload keeps the OS code ENOENT itself.
  EXPECT_EQ(r.error().os_code(), ENOENT);
  EXPECT_EQ(r.error().to_string(), "I/O error: No such file or directory (os error 2)");

  const Path short_file = dir / "short";
  // Seven bytes are one short of the header, and both entry points report it the same way.
  ASSERT_TRUE(write_file(short_file, Bytes(7, 0)));
  auto s = DatasetMeta::read_payload(short_file);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "invalid data: meta file too short");
  auto full = DatasetMeta::read(short_file);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "invalid data: meta file too short");
}

}  // namespace
}  // namespace kelvaran
