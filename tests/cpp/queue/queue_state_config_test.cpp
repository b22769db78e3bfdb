// Consumer group settings and group names, the two inputs a queue checks
// before it touches a group's state file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/group_config.h"
#include "queue/group_name.h"

namespace kelvaran {
namespace {

// create takes wider integer types and narrows them into the fields; 65535 and 255 are the largest
// values a u16 and a u8 hold, and (0, 0) gives a config equal to a default-constructed one.
TEST(QueueStateConfig, AcceptsTheWidestValuesAndNarrowsThem) {
  auto c = ConsumerGroupConfig::create(65535, 255);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->running_expired_seconds, 65535);
  EXPECT_EQ(c->max_retry_count, 255);
  auto zero = ConsumerGroupConfig::create(0, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, ConsumerGroupConfig{});
}

// Each case goes one past a field's limit or further; the last case puts both fields out of range
// and still expects the seconds message, so seconds is checked before retries.
TEST(QueueStateConfig, RefusesValuesOutOfRangeNamingTheFirst) {
  struct Case {
    const char* name;
    // A u64 here lets the second case reach create unnarrowed and check that the whole decimal
    // value is printed.
    std::uint64_t seconds;
    std::uint16_t retries;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"seconds", 65536, 3, "running_expired_seconds exceeds u16::MAX: 65536"},
      {"huge seconds", std::numeric_limits<std::uint64_t>::max(), 3,
       "running_expired_seconds exceeds u16::MAX: 18446744073709551615"},
      {"retries", 900, 256, "max_retry_count exceeds u8::MAX: 256"},
      {"seconds checked first", 70000, 65535, "running_expired_seconds exceeds u16::MAX: 70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ConsumerGroupConfig::create(c.seconds, c.retries);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The string with "a\0b" is built with an explicit length of 3, so the embedded NUL stays in it
// instead of ending it; 255 'x' passes and 256 fails, so the limit counts bytes.
TEST(QueueStateGroupName, AcceptsOnlyNameBytesUpTo255) {
  const std::vector<std::string> good = {
      "a", "Z", "0", "_", "-", "workers-01_A", std::string(255, 'x')};
  for (const std::string& n : good) EXPECT_TRUE(is_valid_group_name(n)) << n;

  const std::vector<std::string> bad = {
      "",    ".",      "..",    "a/b",         "/abs",        std::string("a\0b", 3),
      "a.b", "sp ace", "tab\t", "caf\xc3\xa9", "back\\slash", std::string(256, 'x')};
  for (const std::string& n : bad) EXPECT_FALSE(is_valid_group_name(n)) << n;
}

TEST(QueueStateGroupName, ReportsTheQueueKindsOwnMessageBeforeBuildingAPath) {
  // "../x" would climb out of the queue directory if it were joined, so the name is refused before
  // any path is built.
  auto dataset = group_state_path("/q", "../x", QueueKind::Dataset);
  ASSERT_FALSE(dataset);
  EXPECT_EQ(dataset.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(dataset.error().message(),
            "queue consumer group_name must match ^[0-9A-Za-z_-]+$ and be at most 255 bytes");

  auto journal = group_state_path("/q", "", QueueKind::Journal);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().message(),
            "journal queue consumer group_name must match ^[0-9A-Za-z_-]+$ and be at most 255 "
            "bytes");

  // On success the group name is appended as one component below the queue directory.
  auto ok = group_state_path("/data/ds/t/queue", "g-1", QueueKind::Dataset);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Path("/data/ds/t/queue/g-1"));
}

}  // namespace
}  // namespace kelvaran
