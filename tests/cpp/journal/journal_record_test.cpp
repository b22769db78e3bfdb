// Journal change records: golden encodings of every kind, the identifier
// widths, the refusals of encode and validate, and decoding of damaged bytes.
#include "journal/record.h"
#include "support/data_segment_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaran {
namespace {

using testing::error_text;

// Little-endian bytes of `v` in `width` bytes.
std::vector<std::uint8_t> le(std::uint64_t v, int width) {
  // Each byte takes bits 8*i upward of `v`, and the cast keeps only the low eight, so le(4096, 2)
  // yields {0x00, 0x10} and le(1000, 8) yields {0xE8, 0x03} followed by six zeros.
  std::vector<std::uint8_t> out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// Joins the parts end to end in the order given, so a golden encoding can be written field by
// field.
Bytes cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Shared index info, which encodes to 18 bytes: an 8-byte timestamp, an 8-byte block offset and a
// 2-byte in-block value, all little-endian.
constexpr IndexInfo kInfo{.timestamp = 1000, .block_offset = 4096, .in_block = 3};

// Each golden encoding starts with the kind byte (17 write, 18 delete, 19 append, 1 create, 2
// drop), a width code, the identifier and tag 16. Append adds tag 17 with two 4-byte values.
// Create and drop give each field a tag, a 2-byte length and its bytes.
TEST(JournalRecordTest, EachKindEncodesToItsGoldenBytes) {
  const Bytes info = cat({le(1000, 8), le(4096, 8), le(3, 2)});
  struct Case {
    const char* name;
    JournalRecord record;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"write", JournalRecord::new_write(7, kInfo), cat({{17, 1, 7, 16}, info})},
      {"delete", JournalRecord::new_delete(7, kInfo), cat({{18, 1, 7, 16}, info})},
      {"append", JournalRecord::new_append(7, kInfo, 5, 0x01020304),
       cat({{19, 1, 7, 16}, info, {17}, le(5, 4), le(0x01020304, 4)})},
      {"negative timestamp, deleted location",
       JournalRecord::new_write(
           9, IndexInfo{.timestamp = -2, .block_offset = ~std::uint64_t{0}, .in_block = 0xFFFF}),
       cat({{17, 1, 9, 16},
            le(static_cast<std::uint64_t>(-2), 8),
            le(~std::uint64_t{0}, 8),
            {0xFF, 0xFF}})},
      {"create", JournalRecord::new_create_dataset(3, "ab", "t", Bytes{0xAA, 0xBB, 0xCC}),
       Bytes{1, 1, 3, 16, 2, 0, 'a', 'b', 17, 1, 0, 't', 18, 3, 0, 0xAA, 0xBB, 0xCC}},
      {"drop with empty metadata", JournalRecord::new_drop_dataset(3, "a", "t", Bytes{}),
       Bytes{2, 1, 3, 16, 1, 0, 'a', 17, 1, 0, 't', 18, 0, 0}},
  };
  // Every case checks the encoding byte for byte and then decodes it back, so the encoder and
  // decoder must agree on each kind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = JournalRecord::encode(c.record);
    ASSERT_TRUE(encoded) << error_text(encoded);
    EXPECT_EQ(*encoded, c.expected);
    auto decoded = JournalRecord::decode(*encoded);
    ASSERT_TRUE(decoded) << error_text(decoded);
    EXPECT_EQ(*decoded, c.record);
  }
  // A write record with a one-byte identifier takes 1 + 1 + 1 + 1 + 18 = 22 bytes, and the named
  // length constant must equal that.
  EXPECT_EQ(JournalRecord::encode(cases[0].record)->size(), kJournalWriteRecordLen);
}

// Width codes 1 to 4 mean widths of 1, 2, 4 and 8 bytes. The cases sit on each side of every
// boundary, so 65536 already needs code 3 and four bytes.
TEST(JournalRecordTest, TheIdentifierTakesTheSmallestWidthThatHoldsIt) {
  struct Case {
    std::uint64_t identifier;
    std::uint8_t code;
    int width;
  };
  for (const Case& c : std::vector<Case>{{1, 1, 1},
                                         {255, 1, 1},
                                         {256, 2, 2},
                                         {65535, 2, 2},
                                         {65536, 3, 4},
                                         {0xFFFF'FFFF, 3, 4},
                                         {std::uint64_t{1} << 32, 4, 8},
                                         {~std::uint64_t{0}, 4, 8}}) {
    SCOPED_TRACE(c.identifier);
    auto encoded = JournalRecord::encode(JournalRecord::new_write(c.identifier, kInfo));
    ASSERT_TRUE(encoded) << error_text(encoded);
    // The 2 counts the kind and code bytes and the 19 counts tag 16 plus the 18 info bytes. For
    // identifier 65536 that gives 2 + 4 + 19 = 25.
    ASSERT_EQ(encoded->size(), 2 + c.width + 19u);
    EXPECT_EQ((*encoded)[1], c.code);
    EXPECT_EQ(Bytes(encoded->begin() + 2, encoded->begin() + 2 + c.width),
              le(c.identifier, c.width));
    EXPECT_EQ(JournalRecord::decode(*encoded)->identifier, c.identifier);
  }
}

// Here 3 bytes for kind, code and identifier, 4 for the name "n", 4 for the type "t" and 1 + 2 +
// 93 for the metadata add up to 107.
TEST(JournalRecordTest, ACreateRecordWithTheStandardMetadataIs107Bytes) {
  const Bytes meta(93, 0x5A);
  auto encoded = JournalRecord::encode(JournalRecord::new_create_dataset(1, "n", "t", meta));
  ASSERT_TRUE(encoded) << error_text(encoded);
  EXPECT_EQ(encoded->size(), 107u);
}

TEST(JournalRecordTest, EncodingRefusesMissingAndOversizedFieldsInOrder) {
  const std::string n255(255, 'n');
  const std::string n256(256, 'n');
  // Takes a copy of the record and clears the optional member named by the pointer-to-member, so
  // each case lacks exactly one field.
  auto without = [](JournalRecord r, auto field) {
    r.*field = std::nullopt;
    return r;
  };
  // Every field is filled in, so the only thing that can fail is the kind value 99.
  JournalRecord unknown = JournalRecord::new_append(1, kInfo, 1, 1);
  unknown.kind = static_cast<JournalRecordKind>(99);
  unknown.name = "a";
  unknown.dataset_type = "b";
  unknown.metadata = Bytes{};
  JournalRecord zero_id = JournalRecord::new_write(0, kInfo);
  // With both name and metadata cleared, the name error is expected, which shows that name is
  // checked before metadata.
  JournalRecord both_missing = JournalRecord::new_create_dataset(1, "a", "b", {});
  both_missing.name.reset();
  both_missing.metadata.reset();

  struct Case {
    const char* name;
    JournalRecord record;
    std::string error;  // empty: encodes
  };
  const std::vector<Case> cases = {
      {"identifier 0", zero_id, "invalid data: journal dataset identifier must be > 0"},
      {"write without index info",
       without(JournalRecord::new_write(1, kInfo), &JournalRecord::index_info),
       "invalid data: journal index_info is missing"},
      {"append without append info",
       without(JournalRecord::new_append(1, kInfo, 1, 2), &JournalRecord::append_info),
       "invalid data: journal append_info is missing"},
      {"unknown kind with every field", unknown,
       "invalid data: unknown journal log type cannot be encoded"},
      {"name checked before metadata", both_missing, "invalid data: journal name is missing"},
      {"no dataset type",
       without(JournalRecord::new_drop_dataset(1, "a", "b", {}), &JournalRecord::dataset_type),
       "invalid data: journal dataset type is missing"},
      {"no metadata",
       without(JournalRecord::new_create_dataset(1, "a", "b", {}), &JournalRecord::metadata),
       "invalid data: journal metadata is missing"},
      {"255-byte name", JournalRecord::new_create_dataset(1, n255, n255, {}), ""},
      {"256-byte name", JournalRecord::new_create_dataset(1, n256, "b", {}),
       "invalid data: journal name must be at most 255 bytes"},
      {"256-byte type", JournalRecord::new_create_dataset(1, "a", n256, {}),
       "invalid data: journal dataset type must be at most 255 bytes"},
      {"65535 bytes of metadata", JournalRecord::new_create_dataset(1, "a", "b", Bytes(65535)), ""},
      {"65536 bytes of metadata", JournalRecord::new_create_dataset(1, "a", "b", Bytes(65536)),
       "invalid data: journal field value must be at most 65535 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = JournalRecord::encode(c.record);
    // An empty error means the record must encode and decode to an equal record, so 255-byte names
    // and 65535 bytes of metadata are the largest accepted.
    if (c.error.empty()) {
      ASSERT_TRUE(encoded) << error_text(encoded);
      EXPECT_EQ(*JournalRecord::decode(*encoded), c.record);
    } else {
      EXPECT_EQ(error_text(encoded), c.error);
    }
  }
}

TEST(JournalRecordTest, ValidateChecksIdentifierNameTypeAndMetadataInOrder) {
  const std::string n255(255, 'n');
  const std::string n256(256, 'n');
  struct Case {
    std::uint64_t identifier;
    std::string name, type;
    std::size_t meta_len;
    std::string error;
  };
  // Each case repairs one more argument than the one before it, so each error shows that the
  // earlier checks pass before a later one runs. Validate's metadata message differs from encode's
  // general field-value message.
  for (const Case& c : std::vector<Case>{
           {1, n255, n255, 65535, ""},
           {0, n256, n256, 65536, "invalid data: journal dataset identifier must be > 0"},
           {1, n256, n256, 65536, "invalid data: journal name must be at most 255 bytes"},
           {1, "a", n256, 65536, "invalid data: journal dataset type must be at most 255 bytes"},
           {1, "a", "b", 65536, "invalid data: journal metadata must be at most 65535 bytes"},
       }) {
    SCOPED_TRACE(c.error);
    Status s = JournalRecord::validate(c.identifier, c.name, c.type, c.meta_len);
    // A successful Status maps to an empty string, so a passing case compares equal to "".
    EXPECT_EQ(s ? std::string() : s.error().to_string(), c.error);
  }
}

// The decoder accepts one encoding per record. A width code larger than the identifier needs, a
// wrong tag, fields out of order and extra bytes at the end are all refused.
TEST(JournalRecordTest, DecodingRefusesMalformedBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const Bytes info = cat({le(1, 8), le(2, 8), le(3, 2)});
  // An empty input fails when the decoder reads the kind byte, which lies outside the 0-byte view.
  for (const Case& c : std::vector<Case>{
           {"empty",
            {},
            "invalid data: journal record: 1 bytes at offset 0 lie outside the "
            "0-byte view"},
           {"unknown kind", {5, 1, 1}, "invalid data: unknown journal log type 5"},
           {"width code 0", cat({{17, 0, 1, 16}, info}),
            "invalid data: unknown journal identifier width code 0"},
           {"identifier 0", cat({{17, 1, 0, 16}, info}),
            "invalid data: journal dataset identifier must be > 0"},
           {"wider than needed", cat({{17, 2, 1, 0, 16}, info}),
            "invalid data: journal identifier 1 stored with width code 2"},
           {"wrong body tag", cat({{17, 1, 1, 17}, info}),
            "invalid data: journal record has tag 17 where 16 belongs"},
           {"trailing byte", cat({{17, 1, 1, 16}, info, {0}}),
            "invalid data: journal record has 1 trailing bytes"},
           {"fields out of order", Bytes{1, 1, 1, 17, 1, 0, 't', 16, 1, 0, 'n', 18, 0, 0},
            "invalid data: journal record has tag 17 where 16 belongs"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(JournalRecord::decode(c.bytes)), c.error);
  }
}

// Every proper prefix of an encoded record fails to decode, and every single
// bit flip either fails or decodes to a record that encodes back to exactly
// the flipped bytes: decoding never reads outside the input, never accepts
// trailing or missing bytes, and never reports fields the bytes do not hold.
TEST(JournalRecordTest, TruncatedAndBitFlippedRecordsFailOrDecodeConsistently) {
  // The identifiers 300, 70000, 2^40 and 1 use widths of 2, 4, 8 and 1 bytes, so the sweeps cover
  // every width code.
  const std::vector<JournalRecord> records = {
      JournalRecord::new_write(300, kInfo),
      JournalRecord::new_append(70000, kInfo, 10, 20),
      JournalRecord::new_create_dataset(std::uint64_t{1} << 40, "name", "type", Bytes{1, 2, 3}),
      JournalRecord::new_drop_dataset(1, "n", "t", Bytes{}),
  };
  for (const JournalRecord& record : records) {
    const Bytes encoded = JournalRecord::encode(record).value();
    // Every strict prefix, including the empty one, must fail, since no shorter byte run can hold
    // a whole record.
    for (std::size_t len = 0; len < encoded.size(); ++len) {
      EXPECT_FALSE(JournalRecord::decode(ByteSpan(encoded.data(), len))) << "prefix " << len;
    }
    for (std::size_t bit = 0; bit < encoded.size() * 8; ++bit) {
      Bytes flipped = encoded;
      // Flips bit `bit % 8` of byte `bit / 8`, so each bit of the encoding is flipped exactly once
      // across the loop.
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      auto decoded = JournalRecord::decode(flipped);
      // Refusing a flipped record is acceptable. Only a decode that succeeds is checked further.
      if (!decoded) continue;
      auto again = JournalRecord::encode(*decoded);
      ASSERT_TRUE(again) << "bit " << bit << ": " << error_text(again);
      // Because each record has exactly one encoding, re-encoding a decoded record must reproduce
      // the flipped bytes exactly. This shows that no field was invented or dropped during the
      // decode.
      EXPECT_EQ(*again, flipped) << "bit " << bit;
    }
  }
}

}  // namespace
}  // namespace kelvaran
