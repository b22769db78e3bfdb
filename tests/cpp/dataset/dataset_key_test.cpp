/*
 * Checks the dataset key rule and the DataSetKey type. validate_dataset_key is run against a table
 * of names and types, each with the exact error text it must give, where nullptr means the pair is
 * accepted. The other tests cover recognition of the journal key, the debug form with escaped
 * strings, and equality, hashing and ordering. Those tests show that both strings always take
 * part, so keys whose concatenations match stay distinct.
 */
#include "dataset/key.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>

namespace kelvaran {
namespace {

struct KeyCase {
  const char* label;
  std::string name;
  std::string type;
  const char* error;  // nullptr: valid
};

// The error is compared through to_string, which includes the "invalid data: " kind prefix ahead
// of the rule text.
const char* const kNameError =
    "invalid data: dataset name must match ^[0-9A-Za-z_-]+$ and be at most 255 bytes";
const char* const kTypeError =
    "invalid data: dataset type must match ^[0-9A-Za-z_-]+$ and be at most 255 bytes";

class DataSetKeyRule : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DataSetKeyRule, AcceptsOrRejectsWithTheRuleMessage) {
  const KeyCase& c = GetParam();
  Status s = validate_dataset_key(c.name, c.type);
  if (c.error == nullptr) {
    EXPECT_TRUE(s) << s.error().to_string();
  } else {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(s.error().to_string(), c.error);
  }
}

// The limits are tight: 255 bytes pass and 256 fail. Empty strings, punctuation, non-ASCII bytes
// and a NUL all fail. When both strings are bad, the name error is the one reported. The journal
// key's name fails the pattern because of its full stop, so validation refuses it although
// DataSetKey can hold it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataSetKeyRule,
    ::testing::Values(
        KeyCase{"every_allowed_class", "Az09_-", "t", nullptr},
        KeyCase{"name_of_255_bytes", std::string(255, 'n'), std::string(255, 't'), nullptr},
        KeyCase{"name_of_256_bytes", std::string(256, 'n'), "t", kNameError},
        KeyCase{"type_of_256_bytes", "n", std::string(256, 't'), kTypeError},
        KeyCase{"empty_name", "", "t", kNameError}, KeyCase{"empty_type", "n", "", kTypeError},
        KeyCase{"full_stop", "a.b", "t", kNameError},
        KeyCase{"slash_in_type", "n", "a/b", kTypeError}, KeyCase{"space", "a b", "t", kNameError},
        KeyCase{"non_ascii_letter", "caf\xc3\xa9", "t", kNameError},
        KeyCase{"nul_byte", std::string("a\0b", 3), "t", kNameError},
        KeyCase{"name_checked_before_type", "", "", kNameError},
        KeyCase{"reserved_journal_key", ".journal", "logs", kNameError}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DataSetKey, TheJournalKeyIsRecognisedOnlyAsTheExactPair) {
  // Only the name ".journal" paired with the type "logs" counts; near misses in either string do
  // not.
  EXPECT_TRUE(DataSetKey::journal().is_journal());
  EXPECT_TRUE(DataSetKey(".journal", "logs").is_journal());
  EXPECT_FALSE(DataSetKey(".journal", "log").is_journal());
  EXPECT_FALSE(DataSetKey("journal", "logs").is_journal());
}

TEST(DataSetKey, DebugFormQuotesBothStringsWithEscapes) {
  EXPECT_EQ(DataSetKey("a", "b").debug_string(), R"(DataSetKey { name: "a", dataset_type: "b" })");
  EXPECT_EQ(fmt::format("{}", DataSetKey("a", "b")),
            R"(DataSetKey { name: "a", dataset_type: "b" })");
  EXPECT_EQ(DataSetKey("q\"\\", std::string("\n\t\x01\0", 4)).debug_string(),
            R"(DataSetKey { name: "q\"\\", dataset_type: "\n\t\u{1}\0" })");
}

TEST(DataSetKey, EqualityHashAndOrderUseBothStrings) {
  DataSetKey ab("a", "b");
  DataSetKey ba("b", "a");
  EXPECT_EQ(ab, DataSetKey("a", "b"));
  EXPECT_NE(ab, ba);
  EXPECT_NE(ab, DataSetKey("a", "c"));
  // Concatenation must not make distinct keys collide as map keys.
  std::unordered_set<DataSetKey> set{ab, ba, DataSetKey("ab", ""), DataSetKey("", "ab")};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(set.count(DataSetKey("a", "b")), 1u);

  // Keys order by name first and then by type: (a,b) comes before (a,c), which comes before (b,a).
  std::map<DataSetKey, int> ordered{{ba, 1}, {DataSetKey("a", "c"), 2}, {ab, 3}};
  auto it = ordered.begin();
  EXPECT_EQ(it++->first, ab);
  EXPECT_EQ(it++->first, DataSetKey("a", "c"));
  EXPECT_EQ(it->first, ba);
}

}  // namespace
}  // namespace kelvaran
