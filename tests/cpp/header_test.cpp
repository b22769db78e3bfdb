/*
 * Checks the segment file header code in header.h against headers built byte by byte in RawHeader,
 * so the layout, the offsets and every error text are fixed independently of the encoder. The
 * encoders write into a caller's view that is filled with kFill, which shows exactly which bytes
 * were written and which were left alone. The decoders are given full, cut and malformed headers
 * and must return the exact InvalidData text. The TLV area is tested inside a header and also on
 * its own through TlvCursor and the append helpers. The in-place state reads and writes are
 * checked against the encoded sample, and segment names against their fixed 20-character forms.
 */
#include "header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "util/fault.h"

namespace kelvaran {
namespace {

using testing::LogCapture;

// Fill byte for the views given to the encoders: any byte that still holds it afterwards was not
// written, which is how the tests show where a header stops.
constexpr std::uint8_t kFill = 0xEE;

// Appends the low `width` bytes of v, least significant first, and drops the bytes above width:
// put_le(out, 0x0102, 2) appends 0x02 then 0x01, and a width of 1 keeps only 0x02.
void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A header put together byte by byte, independently of the encoder, so the
// tests can describe files the encoder would never write.
struct RawHeader {
  std::uint16_t version = 1;
  std::uint8_t file_type = kFileTypeData;
  // The raw TLV area. Its size is written as meta_len, so a test can add, cut or corrupt entries
  // and the length follows.
  Bytes tlvs;
  // Written as declared, whatever the number of words in state, so a test can claim more state
  // than it supplies.
  std::uint16_t state_length = 72;
  // Each word goes out as 8 little-endian bytes after state_length; signed values are passed as
  // their two's-complement bit pattern.
  std::vector<std::uint64_t> state;
  std::size_t pad_to = 0;  // zero bytes appended up to this length

  // Appends one entry as the tag, a 2-byte little-endian length, then the low width bytes of v. An
  // 8-byte entry takes 11 bytes and a 1-byte entry takes 4; the method returns *this so calls
  // chain.
  RawHeader& tlv(std::uint8_t tag, std::uint64_t v, int width) {
    tlvs.push_back(tag);
    put_le(tlvs, static_cast<std::uint64_t>(width), 2);
    put_le(tlvs, v, width);
    return *this;
  }
  // The five known entries in the encoder's order: tags 1 to 3 with 8-byte values and tags 4 and 5
  // with 1-byte values. That is 3 × 11 + 2 × 4 = 41 bytes, which puts state_length at byte 9 + 41
  // = 50.
  RawHeader& standard_tlvs(std::uint64_t ctime, std::uint64_t start, std::uint64_t max,
                           std::uint8_t level, std::uint8_t type) {
    return tlv(1, ctime, 8).tlv(2, start, 8).tlv(3, max, 8).tlv(4, level, 1).tlv(5, type, 1);
  }
  // Writes the magic "KVAR" at byte 0, version at 4, file_type at 6, meta_len at 7, the TLVs from
  // 9, then state_length and the state words; pad_to can only lengthen the result, never shorten
  // it.
  Bytes bytes() const {
    Bytes out = {'K', 'V', 'A', 'R'};
    put_le(out, version, 2);
    out.push_back(file_type);
    put_le(out, tlvs.size(), 2);
    out.insert(out.end(), tlvs.begin(), tlvs.end());
    put_le(out, state_length, 2);
    for (auto w : state) put_le(out, w, 8);
    if (out.size() < pad_to) out.resize(pad_to, 0);
    return out;
  }
};

// Byte-level twin of sample_data_header, with the same meta and the same nine words, so
// encode_data of the sample must equal these 124 bytes exactly.
RawHeader standard_data_raw() {
  RawHeader r;
  r.standard_tlvs(1'700'000'000'123, 4096, 1 << 20, 3, 1);
  // ~0ull is the bit pattern of the -1 in the sixth word of sample_data_header.
  r.state = {static_cast<std::uint64_t>(-7), 99, 124, 5, 80, ~0ull, 0, 0, 2};
  return r;
}

// Twin of sample_index_header. The state_length of 8 holds its one word, and zero padding up to
// 128 gives the full reserved header that the index decoder requires.
RawHeader standard_index_raw() {
  RawHeader r;
  r.file_type = kFileTypeIndex;
  // -5 cast to unsigned: the start key is stored as its two's-complement pattern and comes back as
  // -5 through a signed cast.
  r.standard_tlvs(1'700'000'000'123, static_cast<std::uint64_t>(-5), 16384, 6, 0);
  r.state_length = 8;
  r.state = {128 + 32 * 3};
  r.pad_to = 128;
  return r;
}

FileHeader sample_data_header() {
  FileHeader h;
  h.meta = {.create_time = 1'700'000'000'123,
            .start_key = 4096,
            .max_file_size = 1 << 20,
            .compress_level = 3,
            .compress_type = 1};
  // Nine words in member order; the layout test below maps them to bytes 52 to 123.
  h.data_state = {-7, 99, 124, 5, 80, -1, 0, 0, 2};
  return h;
}

FileHeader sample_index_header() {
  FileHeader h;
  h.meta = {.create_time = 1'700'000'000'123,
            .start_key = static_cast<std::uint64_t>(std::int64_t{-5}),
            .max_file_size = 16384,
            .compress_level = 6,
            .compress_type = 0};
  h.index_state.wrote_position = 128 + 32 * 3;
  return h;
}

std::string error_text(const Error& e) { return e.to_string(); }

// ---- Layout ----

TEST(FileHeaderLayout, EncodedDataHeaderIsTheExact124Bytes) {
  // 200 bytes of kFill, so the first byte past the 124-byte header can be checked as untouched.
  Bytes file(200, kFill);
  FileHeader::encode_data(sample_data_header(), file);

  Bytes expected = standard_data_raw().bytes();
  ASSERT_EQ(expected.size(), 124u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 124), expected);
  // Where the first block goes is not the header's business.
  EXPECT_EQ(file[124], kFill);
  // The five TLVs sit at their fixed offsets, state_length at 50.
  EXPECT_EQ(file[9], kTagCreateTime);
  EXPECT_EQ(file[20], kTagStartKey);
  EXPECT_EQ(file[31], kTagMaxFileSize);
  EXPECT_EQ(file[42], kTagCompressLevel);
  EXPECT_EQ(file[46], kTagCompressType);
  // Offset 50 is 9 + 41, right after the five TLVs; the value 72 is nine 8-byte words.
  EXPECT_EQ(load_u16(&file[50]), 72);
}

TEST(FileHeaderLayout, EncodedIndexHeaderUses60BytesAndLeavesTheReservedRestAlone) {
  Bytes file(256, kFill);
  FileHeader::encode_index(sample_index_header(), file);

  // The encoder writes only the 52 + 8 = 60 content bytes and leaves bytes 60 to 127 as they were.
  // The raw twin has zeros there, so the comparison stops at 60 and the rest is checked against
  // kFill.
  Bytes expected = standard_index_raw().bytes();
  expected.resize(60);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 60), expected);
  for (std::size_t i = 60; i < file.size(); ++i) ASSERT_EQ(file[i], kFill) << "byte " << i;
}

// Each named word at the byte the format gives it, with a value no other word
// holds, so two words swapped or one moved shows; the values include the
// ones a damaged file brings (a write end below the data start, a negative
// count), which must come back as they were stored.
TEST(FileHeaderLayout, EveryNamedStateWordSitsAtItsByteAndReadsBackAsStored) {
  struct Word {
    const char* name;
    std::int64_t DataHeaderState::*field;
    std::size_t byte;
    std::int64_t value;
  };
  // Each offset is 52 + 8 × the word's index: min_timestamp sits at 52 and invalid_count at 116,
  // ending the header at 124.
  const Word words[] = {
      {"min_timestamp", &DataHeaderState::min_timestamp, 52,
       std::numeric_limits<std::int64_t>::min()},
      {"max_timestamp", &DataHeaderState::max_timestamp, 60, -2},
      {"write_end", &DataHeaderState::write_end, 68, 100},
      {"record_count", &DataHeaderState::record_count, 76, -3},
      {"raw_bytes", &DataHeaderState::raw_bytes, 84, 0x0102030405060708},
      {"open_block_offset", &DataHeaderState::open_block_offset, 92, -1},
      {"open_block_payload", &DataHeaderState::open_block_payload, 100, 6},
      {"open_block_count", &DataHeaderState::open_block_count, 108, 7},
      {"invalid_count", &DataHeaderState::invalid_count, 116,
       std::numeric_limits<std::int64_t>::max()},
  };
  FileHeader in = sample_data_header();
  // A pointer to member sets each word from the table, so the table alone decides what is checked.
  for (const Word& w : words) in.data_state.*w.field = w.value;
  Bytes file(124, kFill);
  FileHeader::encode_data(in, file);
  for (const Word& w : words) {
    EXPECT_EQ(static_cast<std::int64_t>(load_u64(&file[w.byte])), w.value) << w.name;
  }
  auto out = FileHeader::decode_data(file);
  ASSERT_TRUE(out) << error_text(out.error());
  for (const Word& w : words) EXPECT_EQ(out->data_state.*w.field, w.value) << w.name;

  // The index's one word, with the top bit set, at byte 52.
  Bytes index(128, 0);
  FileHeader index_in = sample_index_header();
  index_in.index_state.wrote_position = 0x8000'0000'0000'0020;
  FileHeader::encode_index(index_in, index);
  EXPECT_EQ(load_u64(&index[52]), 0x8000'0000'0000'0020u);
  auto index_out = FileHeader::decode_index(index);
  ASSERT_TRUE(index_out) << error_text(index_out.error());
  EXPECT_EQ(index_out->index_state, index_in.index_state);
}

// Each size is one byte short: 123 < 124, 127 < 128, and 49 < 50 where the TLV area ends at 9 +
// 41. The writer must throw InternalFault before touching any byte, which the kFill comparison
// shows.
TEST(FileHeaderLayout, WritersRefuseAViewTooSmallAndWriteNothing) {
  struct Case {
    const char* name;
    std::size_t size;
    void (*write)(MutByteSpan);
  };
  const Case cases[] = {
      {"data", 123, [](MutByteSpan v) { FileHeader::encode_data(sample_data_header(), v); }},
      {"index", 127, [](MutByteSpan v) { FileHeader::encode_index(sample_index_header(), v); }},
      {"tlvs", 49, [](MutByteSpan v) { FileHeader::encode_meta_tlvs(v, HeaderMeta{}); }},
  };
  for (const auto& c : cases) {
    Bytes view(c.size, kFill);
    EXPECT_THROW(c.write(view), InternalFault) << c.name;
    EXPECT_EQ(view, Bytes(c.size, kFill)) << c.name;
  }
}

// ---- Round trips ----

TEST(FileHeaderRoundTrip, DataHeaderReadsBackEveryField) {
  // A 4096-byte view, far larger than the header, so decode_data must take header_len from the
  // content and not from the view's size.
  Bytes file(4096, 0);
  const FileHeader in = sample_data_header();
  FileHeader::encode_data(in, file);

  auto out = FileHeader::decode_data(file);
  ASSERT_TRUE(out) << error_text(out.error());
  EXPECT_EQ(out->magic, kFileMagic);
  EXPECT_EQ(out->version, 1);
  EXPECT_EQ(out->file_type, kFileTypeData);
  // meta_len is the 41 TLV bytes, and header_len is 9 + 41 + 2 + 72 = 124.
  EXPECT_EQ(out->meta_len, 41);
  EXPECT_EQ(out->state_length, 72);
  EXPECT_EQ(out->header_len, 124u);
  EXPECT_EQ(out->meta, in.meta);
  EXPECT_EQ(out->data_state, in.data_state);
}

TEST(FileHeaderRoundTrip, IndexHeaderReadsBackWithTheFixedHeaderLength) {
  // A view larger than the header: header_len must still come back as the fixed 128, not the 60
  // bytes of content.
  Bytes file(128 + 32 * 4, 0);
  const FileHeader in = sample_index_header();
  FileHeader::encode_index(in, file);

  auto out = FileHeader::decode_index(file);
  ASSERT_TRUE(out) << error_text(out.error());
  EXPECT_EQ(out->file_type, kFileTypeIndex);
  EXPECT_EQ(out->state_length, 8);
  EXPECT_EQ(out->header_len, 128u);
  EXPECT_EQ(out->meta, in.meta);
  EXPECT_EQ(static_cast<std::int64_t>(out->meta.start_key), -5);
  EXPECT_EQ(out->index_state.wrote_position, 128u + 32 * 3);
}

// ---- Truncation sweeps: every length below the header ----

std::string expected_data_truncation(std::size_t len) {
  // Each threshold is where the next structure ends in the standard data header: 9 for the prefix
  // through meta_len, 9 + 41 = 50 for the TLVs, 52 for state_length and 124 for the nine words.
  // For example, len 51 falls in the state_length bracket.
  if (len < 9)
    return fmt::format("invalid data: truncated fixed header prefix: need 9 bytes, got {}", len);
  if (len < 50) return fmt::format("invalid data: truncated meta tlv: need 50 bytes, got {}", len);
  if (len < 52)
    return fmt::format("invalid data: truncated data state_length: need 52 bytes, got {}", len);
  return fmt::format("invalid data: truncated data header: need 124 bytes, got {}", len);
}

// Same brackets as the data header except the last: from 52 to 127 the index decoder asks for the
// whole 128-byte reserved area, even at lengths of 60 and up where all the content is present.
std::string expected_index_truncation(std::size_t len) {
  if (len < 9)
    return fmt::format("invalid data: truncated fixed header prefix: need 9 bytes, got {}", len);
  if (len < 50) return fmt::format("invalid data: truncated meta tlv: need 50 bytes, got {}", len);
  if (len < 52)
    return fmt::format("invalid data: truncated index state_length: need 52 bytes, got {}", len);
  return fmt::format("invalid data: truncated index header reserved area: need 128 bytes, got {}",
                     len);
}

class DataHeaderTruncation : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DataHeaderTruncation, NamesTheStructureThatIsCutShort) {
  const std::size_t len = GetParam();
  Bytes full = standard_data_raw().bytes();
  // A fresh copy of exactly `len` bytes, so a read past it shows under ASan.
  Bytes cut(full.begin(), full.begin() + len);
  auto r = FileHeader::decode_data(cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(error_text(r.error()), expected_data_truncation(len));
}

// Every length from 0 to 123, always short of the full header.
INSTANTIATE_TEST_SUITE_P(EveryLengthBelow124, DataHeaderTruncation,
                         ::testing::Range<std::size_t>(0, 124));

class IndexHeaderTruncation : public ::testing::TestWithParam<std::size_t> {};

TEST_P(IndexHeaderTruncation, NamesTheStructureThatIsCutShort) {
  const std::size_t len = GetParam();
  Bytes full = standard_index_raw().bytes();
  Bytes cut(full.begin(), full.begin() + len);
  auto r = FileHeader::decode_index(cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(error_text(r.error()), expected_index_truncation(len));
}

// Every length from 0 to 127, one range per byte short of the reserved area.
INSTANTIATE_TEST_SUITE_P(EveryLengthBelow128, IndexHeaderTruncation,
                         ::testing::Range<std::size_t>(0, 128));

// ---- Malformed headers ----

struct MalformedCase {
  const char* name;
  bool index;  // decode_index instead of decode_data
  RawHeader raw;
  std::string message;  // display text; empty means InvalidMagic
};

// Each case starts from a standard raw header (or an empty one) and changes one thing.
std::vector<MalformedCase> malformed_cases() {
  std::vector<MalformedCase> cases;
  {
    RawHeader r = standard_data_raw();
    r.state_length = 71;
    cases.push_back({"data state_length below v1", false, r,
                     "invalid data: data state_length 71 is smaller than v1 72"});
  }
  {
    RawHeader r = standard_data_raw();
    // tlv_entry_len(8) * 3 + tlv_entry_len(1) skips the first four entries, and kTlvEntryHeaderLen
    // skips the fifth entry's tag and length, landing on the compress_type value byte.
    r.tlvs[tlv_entry_len(8) * 3 + tlv_entry_len(1) + kTlvEntryHeaderLen] = 2;
    cases.push_back({"data compress_type 2", false, r, "invalid data: unknown compress_type 2"});
  }
  {
    RawHeader r = standard_index_raw();
    r.tlvs[tlv_entry_len(8) * 3 + tlv_entry_len(1) + kTlvEntryHeaderLen] = 7;
    cases.push_back({"index compress_type 7", true, r, "invalid data: unknown compress_type 7"});
  }
  {
    RawHeader r = standard_index_raw();
    r.state_length = 7;
    cases.push_back({"index state_length below v1", true, r,
                     "invalid data: index state_length 7 is smaller than v1 8"});
  }
  {
    RawHeader r = standard_index_raw();
    // 52 + 100 = 152 content bytes run past the 128 reserved ones. Padding to 256 keeps every byte
    // present, so the error is the overrun and not a truncation.
    r.state_length = 100;
    r.pad_to = 256;
    cases.push_back(
        {"index content beyond the reserved area", true, r,
         "invalid data: index header content length 152 exceeds reserved entry start 128"});
  }
  {
    RawHeader r = standard_index_raw();
    // 52 + 77 = 129, one byte past the reserved area; with 76 the content ends exactly at 128 and
    // is accepted below.
    r.state_length = 77;
    cases.push_back(
        {"index content one byte too long", true, r,
         "invalid data: index header content length 129 exceeds reserved entry start 128"});
  }
  {
    RawHeader r = standard_index_raw();
    // Version 0 is refused for index files, while the data decoder reads it silently.
    r.version = 0;
    cases.push_back(
        {"index version 0", true, r, "invalid data: unsupported index file version 0, expected 1"});
  }
  {
    // An empty RawHeader is 11 bytes: 4 of magic, 2 of version, 1 of file_type, 2 of meta_len 0
    // and 2 of state_length. With no TLVs the header needs 9 + 0 + 2 + 72 = 83 bytes.
    RawHeader r;  // meta_len 0, state_length 72, no state bytes
    cases.push_back({"data with no TLVs and no state", false, r,
                     "invalid data: truncated data header: need 83 bytes, got 11"});
  }
  return cases;
}

TEST(FileHeaderMalformed, EachMalformedHeaderFailsWithItsReaderMessage) {
  for (const auto& c : malformed_cases()) {
    Bytes bytes = c.raw.bytes();
    auto r = c.index ? FileHeader::decode_index(bytes) : FileHeader::decode_data(bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r.error()), c.message) << c.name;
  }
}

TEST(FileHeaderMalformed, WrongMagicIsInvalidMagicForEveryReader) {
  Bytes data = standard_data_raw().bytes();
  Bytes index = standard_index_raw().bytes();
  // The data copy loses its last magic byte and the index copy changes only the case of its first,
  // so all four bytes are compared on both paths.
  data[3] = 'X';
  index[0] = 'k';
  // Used for state_field_offset, whose result type differs from the decoders'.
  auto check = [](const Result<std::uint64_t>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidMagic);
  };
  ASSERT_FALSE(FileHeader::decode_data(data));
  EXPECT_EQ(FileHeader::decode_data(data).error().kind(), ErrorKind::InvalidMagic);
  ASSERT_FALSE(FileHeader::decode_index(index));
  EXPECT_EQ(FileHeader::decode_index(index).error().kind(), ErrorKind::InvalidMagic);
  // The in-place state path checks the magic as well, before it looks at the offset.
  check(FileHeader::state_field_offset(data, kFileTypeData, 0));
}

TEST(FileHeaderMalformed, IndexContentEndingExactlyAtTheReservedAreaIsAccepted) {
  RawHeader r = standard_index_raw();
  r.state_length = 76;  // 52 + 76 = 128
  r.state = {160};
  auto h = FileHeader::decode_index(r.bytes());
  ASSERT_TRUE(h) << error_text(h.error());
  EXPECT_EQ(h->index_state.wrote_position, 160u);
  EXPECT_EQ(h->header_len, 128u);
}

// The decoders accept a file_type byte that names another kind; the in-place state reads and
// writes do compare it (see DataStateWrite).
TEST(FileHeaderMalformed, FileTypeIsNotComparedByTheReaders) {
  RawHeader data = standard_data_raw();
  data.file_type = kFileTypeJournal;
  EXPECT_TRUE(FileHeader::decode_data(data.bytes()));
  RawHeader index = standard_index_raw();
  index.file_type = kFileTypeData;
  EXPECT_TRUE(FileHeader::decode_index(index.bytes()));
}

// ---- Versions ----

TEST(FileHeaderVersion, DataVersionsZeroAndOneAreSilentAndTwoWarnsThenReads) {
  for (std::uint16_t version : {0, 1, 2}) {
    LogCapture logs;
    RawHeader r = standard_data_raw();
    r.version = version;
    auto h = FileHeader::decode_data(r.bytes());
    ASSERT_TRUE(h) << "version " << version << ": " << error_text(h.error());
    EXPECT_EQ(h->version, version);
    auto records = logs.records();
    // Versions up to the known 1 read without any log record; a newer one logs one warning and the
    // data header still decodes.
    if (version <= 1) {
      EXPECT_TRUE(records.empty()) << "version " << version;
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::Warn);
      EXPECT_EQ(records[0].target, "kelvaran::header");
      EXPECT_EQ(records[0].message, "File has version 2 but we know 1, parsing known fields only");
    }
  }
}

// Unlike a data file, an index with a newer version is logged and then refused.
TEST(FileHeaderVersion, IndexVersionTwoWarnsAndThenFails) {
  LogCapture logs;
  RawHeader r = standard_index_raw();
  r.version = 2;
  auto h = FileHeader::decode_index(r.bytes());
  ASSERT_FALSE(h);
  EXPECT_EQ(error_text(h.error()), "invalid data: unsupported index file version 2, expected 1");
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "kelvaran::header");
  EXPECT_EQ(records[0].message, "File has version 2 but we know 1, parsing known fields only");
}

// parse_prefix reads bytes 0 to 8 and returns whatever file_type byte it finds, 9 included.
TEST(FileHeaderVersion, PrefixReportsItsFieldsWithoutCheckingTheFileType) {
  RawHeader r = standard_data_raw();
  r.file_type = 9;
  auto p = FileHeader::parse_prefix(r.bytes());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->magic, kFileMagic);
  EXPECT_EQ(p->version, 1);
  EXPECT_EQ(p->file_type, 9);
  EXPECT_EQ(p->meta_len, 41);
}

// ---- The TLV area ----

TEST(HeaderTlvArea, AnUnknownExtraEntryIsSkippedAndMovesTheDataStart) {
  RawHeader r = standard_data_raw();
  // Three bytes, tag 0x63 with length 0, placed after the first entry. The known tags still read,
  // and meta_len 41 + 3 = 44 moves header_len to 124 + 3 = 127.
  r.tlvs.insert(r.tlvs.begin() + tlv_entry_len(8), {0x63, 0, 0});  // tag 99, empty value
  ASSERT_EQ(r.tlvs.size(), 44u);
  auto h = FileHeader::decode_data(r.bytes());
  ASSERT_TRUE(h) << error_text(h.error());
  EXPECT_EQ(h->meta, sample_data_header().meta);
  EXPECT_EQ(h->meta_len, 44);
  EXPECT_EQ(h->header_len, 127u);
  EXPECT_EQ(h->data_state, sample_data_header().data_state);
}

struct TlvCase {
  const char* name;
  RawHeader raw;
  HeaderMeta expected;
};

std::vector<TlvCase> tlv_cases() {
  std::vector<TlvCase> cases;
  {
    RawHeader r;
    // Tag 3 carries 4 bytes where max_file_size takes 8, so it is skipped and the value stays 0;
    // tag 5 after it still counts.
    r.tlv(1, 11, 8).tlv(3, 0xABCD, 4).tlv(5, 1, 1);
    cases.push_back(
        {"known tag with the wrong length is skipped", r, {.create_time = 11, .compress_type = 1}});
  }
  {
    RawHeader r;
    r.tlv(1, 11, 8).tlv(2, 22, 8);
    // Tag 3 claims 8 bytes and only 3 are left in the area, so the walk stops and keeps tags 1 and
    // 2. It must not take the claimed bytes from the state_length that follows the area.
    r.tlvs.insert(r.tlvs.end(), {3, 8, 0, 1, 2, 3});  // claims 8, has 3
    cases.push_back(
        {"overrunning last entry ends the walk", r, {.create_time = 11, .start_key = 22}});
  }
  {
    RawHeader r;
    // Tags 2 and 4 each appear twice, and the second value wins.
    r.tlv(2, 22, 8).tlv(4, 3, 1).tlv(2, 33, 8).tlv(4, 9, 1);
    cases.push_back(
        {"a repeated tag keeps the last value", r, {.start_key = 33, .compress_level = 9}});
  }
  {
    RawHeader r;
    // Two bytes, short of the 3-byte tag-and-length header.
    r.tlvs = {1, 8};
    cases.push_back({"an area shorter than an entry header reads nothing", r, {}});
  }
  {
    RawHeader r;
    r.tlv(4, 5, 1);
    r.tlvs.insert(r.tlvs.end(), {9, 9});  // trailing partial header
    cases.push_back({"trailing bytes after the last entry are ignored", r, {.compress_level = 5}});
  }
  {
    RawHeader r;
    cases.push_back({"an empty area leaves every value 0", r, {}});
  }
  return cases;
}

TEST(HeaderTlvArea, WalkSkipsOddEntriesStopsAtAnOverrunAndKeepsTheLastRepeat) {
  for (auto& c : tlv_cases()) {
    // Nine zero words fill the default 72-byte state_length, so decode_data has a whole state area
    // and can differ from parse_meta_tlvs only on the TLVs.
    c.raw.state = std::vector<std::uint64_t>(9, 0);
    Bytes bytes = c.raw.bytes();
    // The raw area's size is passed as meta_len, the same value that bytes() writes at byte 7.
    auto meta = FileHeader::parse_meta_tlvs(bytes, static_cast<std::uint16_t>(c.raw.tlvs.size()));
    ASSERT_TRUE(meta) << c.name;
    EXPECT_EQ(*meta, c.expected) << c.name;
    auto h = FileHeader::decode_data(bytes);
    ASSERT_TRUE(h) << c.name << ": " << error_text(h.error());
    EXPECT_EQ(h->meta, c.expected) << c.name;
  }
}

TEST(HeaderTlvArea, ParseNeedsTheWholeArea) {
  Bytes bytes = standard_data_raw().bytes();
  // meta_len 41 needs bytes up to 9 + 41 = 50, and a 49-byte view is one byte short.
  auto r = FileHeader::parse_meta_tlvs(ByteSpan(bytes).first(49), 41);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "invalid data: truncated meta tlv: need 50 bytes, got 49");
  // meta_len is read from the file: the largest one must not reach past the view.
  auto big = FileHeader::parse_meta_tlvs(bytes, 0xFFFF);
  // 9 + 65535 = 65544, checked against the 124-byte view before any entry is read.
  ASSERT_FALSE(big);
  EXPECT_EQ(error_text(big.error()), "invalid data: truncated meta tlv: need 65544 bytes, got 124");
}

// ---- TLV entries on their own ----

TEST(TlvEntries, AppendedEntriesWalkBack) {
  Bytes out;
  append_tlv_u64(out, 1, 0x0102030405060708ull);
  append_tlv_u8(out, 9, 0x7F);
  const std::uint8_t name[] = {'a', 'b', 'c'};
  append_tlv(out, 16, name);
  append_tlv(out, 17, {});
  // Each entry is a tag, a little-endian 2-byte length and the value. The u64 entry takes 11 bytes
  // with its value reversed, the u8 entry 4, the 3-byte name 6 and the empty entry 3.
  EXPECT_EQ(out, (Bytes{1, 8, 0,    8,  7, 6, 5,   4,   3,   2,  1, 9,
                        1, 0, 0x7F, 16, 3, 0, 'a', 'b', 'c', 17, 0, 0}));

  TlvCursor c(out);
  auto e1 = c.next();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->tag, 1);
  EXPECT_EQ(e1->as_u64(), 0x0102030405060708ull);
  // as_u8 and as_u64 each need a value of exactly their own width; an 8-byte value is not cut down
  // to one byte.
  EXPECT_EQ(e1->as_u8(), std::nullopt);
  auto e2 = c.next();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->as_u8(), 0x7F);
  EXPECT_EQ(e2->as_u64(), std::nullopt);
  auto e3 = c.next();
  ASSERT_TRUE(e3);
  EXPECT_EQ(Bytes(e3->value.begin(), e3->value.end()), (Bytes{'a', 'b', 'c'}));
  auto e4 = c.next();
  ASSERT_TRUE(e4);
  EXPECT_EQ(e4->tag, 17);
  EXPECT_TRUE(e4->value.empty());
  EXPECT_TRUE(c.at_end());
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_FALSE(c.next());
}

TEST(TlvEntries, CursorStopsInPlaceAtAnOverrunningEntry) {
  // The first entry is tag 4 with length 1 and value 7, ending at byte 4; the second is tag 2
  // claiming 0xFFFF bytes with only 2 left.
  const Bytes area = {4, 1, 0, 7, 2, 0xFF, 0xFF, 1, 2};
  TlvCursor c(area);
  ASSERT_TRUE(c.next());
  EXPECT_EQ(c.position(), 4u);
  EXPECT_FALSE(c.at_end());
  // A failed next() leaves the position at 4, so remaining() still counts the 9 - 4 = 5 unread
  // bytes.
  EXPECT_FALSE(c.next());
  EXPECT_EQ(c.position(), 4u);
  EXPECT_EQ(c.remaining(), 5u);
}

TEST(TlvEntries, ValuesUpTo65535BytesAppendAndLongerOnesAreAnInternalFault) {
  Bytes out;
  // 65535 bytes fit the 2-byte length field; the 3 header bytes plus the value give 65538.
  append_tlv(out, 18, Bytes(kTlvMaxValueLen, 1));
  EXPECT_EQ(out.size(), kTlvMaxValueLen + 3);
  EXPECT_EQ(load_u16(&out[1]), 0xFFFF);
  Bytes other;
  // One more byte cannot be expressed in the length field, so the call throws and appends nothing,
  // not even the tag.
  EXPECT_THROW(append_tlv(other, 18, Bytes(kTlvMaxValueLen + 1, 1)), InternalFault);
  EXPECT_TRUE(other.empty());
}

// ---- In-place state writes ----

// The runs a data segment writes: words 0..4, words 5..7, and word 8 at
// byte 64 of the state area.
constexpr std::uint64_t kInvalidCountField = 64;
// The runs are given by the index of their first word: the head starts at word 0 and covers bytes
// 52 to 91 of a standard header, and the tail starts at word 5 and covers bytes 92 to 115.
// kInvalidCountField, by contrast, is a byte offset into the state area: word 8 × 8 = 64.
Status write_head(MutByteSpan file, const std::array<std::int64_t, 5>& words) {
  return FileHeader::write_state_words(file, kFileTypeData, 0, words);
}
Status write_tail(MutByteSpan file, const std::array<std::int64_t, 3>& words) {
  return FileHeader::write_state_words(file, kFileTypeData, 5, words);
}

class DataStateWrite : public ::testing::Test {
 protected:
  // The sample header encoded into 256 kFill bytes, with before_ as the copy that each test
  // compares against.
  void SetUp() override {
    file_.assign(256, kFill);
    FileHeader::encode_data(sample_data_header(), file_);
    before_ = file_;
  }
  // Bytes outside [from, to) are unchanged.
  void expect_only_changed(std::size_t from, std::size_t to) {
    for (std::size_t i = 0; i < file_.size(); ++i) {
      if (i >= from && i < to) continue;
      ASSERT_EQ(file_[i], before_[i]) << "byte " << i;
    }
  }
  Bytes file_;
  Bytes before_;
};

TEST_F(DataStateWrite, HeadWritesWordsZeroToFour) {
  ASSERT_TRUE(write_head(file_, {-1, 2, 300, 4, 5}));
  // Five words × 8 = 40 bytes from byte 52.
  expect_only_changed(52, 92);
  auto h = FileHeader::decode_data(file_);
  ASSERT_TRUE(h);
  // Words 5 to 8 keep the sample's -1, 0, 0, 2.
  EXPECT_EQ(h->data_state, (DataHeaderState{-1, 2, 300, 4, 5, -1, 0, 0, 2}));
}

TEST_F(DataStateWrite, TailWritesWordsFiveToSeven) {
  ASSERT_TRUE(write_tail(file_, {16, 40, 3}));
  // Three words from 52 + 5 × 8 = 92 to 116; invalid_count at 116 stays as it was.
  expect_only_changed(92, 116);
  auto h = FileHeader::decode_data(file_);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->data_state, (DataHeaderState{-7, 99, 124, 5, 80, 16, 40, 3, 2}));
}

TEST_F(DataStateWrite, StateOffsetFollowsTheTlvAreaOfTheFile) {
  RawHeader r = standard_data_raw();
  // A 3-byte extra entry at the end of the TLV area moves the state area from byte 52 to byte 55.
  r.tlvs.insert(r.tlvs.end(), {0x40, 0, 0});
  Bytes file = r.bytes();
  // The call checks that byte 64 of the state fits and returns where the state area starts in this
  // file, 52 + 3 = 55, not the field's own byte.
  auto at = FileHeader::state_field_offset(file, kFileTypeData, kInvalidCountField);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 55u);
  // write_tail finds its words through the same meta_len, so decode_data reads them back where
  // they were put.
  ASSERT_TRUE(write_tail(file, {1, 2, 3}));
  auto h = FileHeader::decode_data(file);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->data_state.open_block_offset, 1);
  EXPECT_EQ(h->data_state.open_block_count, 3);
}

TEST_F(DataStateWrite, AChangedFileTypeFailsAndWritesNothing) {
  // Byte 6 is file_type; the in-place writers compare it with the type they are asked for.
  file_[6] = kFileTypeIndex;
  before_ = file_;
  auto head = write_head(file_, {1, 2, 3, 4, 5});
  ASSERT_FALSE(head);
  EXPECT_EQ(error_text(head.error()), "invalid data: unexpected file_type 1");
  auto tail = write_tail(file_, {1, 2, 3});
  ASSERT_FALSE(tail);
  EXPECT_EQ(error_text(tail.error()), "invalid data: unexpected file_type 1");
  // Neither refused write touched the view.
  EXPECT_EQ(file_, before_);
}

TEST_F(DataStateWrite, ShortStateAreasFailTheFieldCheck) {
  // Each state_length with the writers that still fit in it (the state
  // bytes themselves are present, so only the field check can refuse).
  struct Case {
    std::uint16_t state_length;
    bool head_fits;
    bool tail_fits;
  };
  // A run fits when its last word starts at a byte whose 8 bytes end within state_length. The
  // head's last word starts at 32 and needs 40, and the tail's starts at 56 and needs 64. So 39
  // refuses both runs, 40 and 63 refuse only the tail, and 64 refuses neither, although the
  // decoder requires 72.
  const Case cases[] = {{39, false, false}, {40, true, false}, {63, true, false}, {64, true, true}};
  for (const auto& c : cases) {
    RawHeader r = standard_data_raw();
    r.state_length = c.state_length;
    // No words are supplied; pad_to fills the declared state_length with zeros so the bytes exist
    // and only the field check can refuse.
    r.state.clear();
    r.pad_to = kStateAreaOffset + c.state_length;
    Bytes file = r.bytes();
    const Bytes before = file;
    auto head = write_head(file, {1, 2, 3, 4, 5});
    auto tail = write_tail(file, {6, 7, 8});
    EXPECT_EQ(head.has_value(), c.head_fits) << c.state_length;
    EXPECT_EQ(tail.has_value(), c.tail_fits) << c.state_length;
    if (!c.head_fits) {
      EXPECT_EQ(error_text(head.error()),
                fmt::format("invalid data: state field offset 32 exceeds state_length {}",
                            c.state_length));
    }
    if (!c.tail_fits) {
      EXPECT_EQ(error_text(tail.error()),
                fmt::format("invalid data: state field offset 56 exceeds state_length {}",
                            c.state_length));
    }
    if (!c.head_fits && !c.tail_fits) {
      EXPECT_EQ(file, before);
    }
    if (c.head_fits && !c.tail_fits) {
      // Only the head's 40 bytes moved.
      EXPECT_EQ(Bytes(file.begin() + 92, file.end()), Bytes(before.begin() + 92, before.end()));
    }
  }

  // Byte 64 is the offset of invalid_count, the last whole word within 72 bytes.
  auto last = FileHeader::state_field_offset(file_, kFileTypeData, kInvalidCountField);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, kStateAreaOffset);
  // 65 + 8 = 73 > 72, and the error names the offset that was asked for.
  auto past = FileHeader::state_field_offset(file_, kFileTypeData, 65);
  ASSERT_FALSE(past);
  EXPECT_EQ(error_text(past.error()),
            "invalid data: state field offset 65 exceeds state_length 72");
  // ~0 must not wrap around when the word's length is added; it is refused with the same text.
  auto huge = FileHeader::state_field_offset(file_, kFileTypeData, ~0ull);
  ASSERT_FALSE(huge);
  EXPECT_EQ(error_text(huge.error()),
            "invalid data: state field offset 18446744073709551615 exceeds state_length 72");
}

TEST_F(DataStateWrite, TruncatedViewsNameTheirStructure) {
  struct Case {
    std::size_t len;
    std::string message;
  };
  // The in-place path has its own texts. From byte 52 on it wants the whole declared state area,
  // 52 + 72 = 124 bytes, even for a head run that ends at 92.
  const Case cases[] = {
      {8, "invalid data: truncated fixed header prefix: need 9 bytes, got 8"},
      {51, "invalid data: truncated state_length: need 52 bytes, got 51"},
      {52, "invalid data: truncated state: need 124 bytes, got 52"},
      {123, "invalid data: truncated state: need 124 bytes, got 123"},
  };
  for (const auto& c : cases) {
    Bytes cut(file_.begin(), file_.begin() + c.len);
    const Bytes before = cut;
    auto r = write_head(cut, {1, 2, 3, 4, 5});
    ASSERT_FALSE(r) << c.len;
    EXPECT_EQ(error_text(r.error()), c.message);
    EXPECT_EQ(cut, before);
  }
}

TEST_F(DataStateWrite, ReadingARunTakesTheSameChecksAsWritingIt) {
  ASSERT_TRUE(write_tail(file_, {16, 40, 3}));
  std::array<std::int64_t, 4> words{};
  // Four words from word 5: the three just written and the 2 held by invalid_count.
  ASSERT_TRUE(FileHeader::read_state_words(file_, kFileTypeData, 5, words));
  EXPECT_EQ(words, (std::array<std::int64_t, 4>{16, 40, 3, 2}));

  std::array<std::int64_t, 2> past{};
  // Words 8 and 9: word 9 starts at byte 72, which a 72-byte state area cannot hold.
  auto r = FileHeader::read_state_words(file_, kFileTypeData, 8, past);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "invalid data: state field offset 72 exceeds state_length 72");
  auto wrong_type = FileHeader::read_state_words(file_, kFileTypeIndex, 0, words);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(error_text(wrong_type.error()), "invalid data: unexpected file_type 2");
  // Both refused reads left `past` as it was.
  EXPECT_EQ(past, (std::array<std::int64_t, 2>{}));
}

TEST_F(DataStateWrite, NewerVersionWarnsOnEveryUpdate) {
  // Byte 4 is the low byte of version, and 2 is newer than the known 1.
  file_[4] = 2;
  LogCapture logs;
  ASSERT_TRUE(write_head(file_, {1, 2, 3, 4, 5}));
  ASSERT_TRUE(write_tail(file_, {1, 2, 3}));
  auto records = logs.records();
  // One warning for each write, so an earlier call does not silence a later one.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& rec : records) {
    EXPECT_EQ(rec.target, "kelvaran::header");
    EXPECT_EQ(rec.message, "File has version 2 but we know 1, parsing known fields only");
  }
}

// ---- Segment file names ----

TEST(SegmentFileName, UnsignedStartsAreTwentyDigits) {
  // Always 20 characters padded with zeros; the largest uint64 fills them exactly.
  EXPECT_EQ(segment_file_name_unsigned(0), "00000000000000000000");
  EXPECT_EQ(segment_file_name_unsigned(67108864), "00000000000067108864");
  EXPECT_EQ(segment_file_name_unsigned(std::numeric_limits<std::uint64_t>::max()),
            "18446744073709551615");
}

// A negative start puts '-' first with 19 digits after it, and a non-negative one has a zero in
// that place. Every name is therefore kSegmentNameWidth long, and INT64_MIN still fits.
TEST(SegmentFileName, SignedStartsKeepTheSignFirst) {
  EXPECT_EQ(segment_file_name_signed(0), "00000000000000000000");
  EXPECT_EQ(segment_file_name_signed(-5), "-0000000000000000005");
  EXPECT_EQ(segment_file_name_signed(509), "00000000000000000509");
  EXPECT_EQ(segment_file_name_signed(std::numeric_limits<std::int64_t>::min()),
            "-9223372036854775808");
  EXPECT_EQ(segment_file_name_signed(std::numeric_limits<std::int64_t>::max()),
            "09223372036854775807");
  for (std::int64_t v :
       {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(segment_file_name_signed(v).size(), kSegmentNameWidth);
  }
}

TEST(SegmentFileName, NamesParseBack) {
  for (std::uint64_t v : {0ull, 4096ull, ~0ull}) {
    EXPECT_EQ(parse_segment_name_unsigned(segment_file_name_unsigned(v)), v);
  }
  for (std::int64_t v :
       {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(parse_segment_name_signed(segment_file_name_signed(v)), v);
  }
  // Both parsers accept a leading '+'.
  EXPECT_EQ(parse_segment_name_unsigned("+12"), 12u);
  EXPECT_EQ(parse_segment_name_signed("+12"), 12);
  EXPECT_EQ(parse_segment_name_signed("-12"), -12);
}

TEST(SegmentFileName, OtherNamesAreNotSegments) {
  // Refused: an empty name, a sign with no digits, a minus sign for unsigned, non-digits, a
  // leading space, hex, and 2^64, which overflows.
  for (const char* name : {"", "+", "-5", "12a", "1.5", " 1", "18446744073709551616", "0x10"}) {
    EXPECT_EQ(parse_segment_name_unsigned(name), std::nullopt) << name;
  }
  for (const char* name :
       {"", "+", "-", "+-1", "--1", "12a", "9223372036854775808", "-9223372036854775809"}) {
    EXPECT_EQ(parse_segment_name_signed(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace kelvaran
