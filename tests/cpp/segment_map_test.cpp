// The lazily opened segment map: what its flush of every open segment does
// when some of them fail.
#include "segment_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvaran::testing {
namespace {

// A segment whose flush fails with its own message when told to, and which
// records every flush it was asked for.
struct FakeSegment {
  int key = 0;
  std::shared_ptr<std::vector<int>> flushed;
  std::optional<std::string> fails_with;

  Status flush() {
    flushed->push_back(key);
    if (fails_with) return fail(Error::io_message(*fails_with));
    return {};
  }
  bool is_clean() const { return true; }
  void set_dirty_notifier(DirtyNotifier) {}
  void clear_dirty_notifier() {}
};

struct FakeClosed {};

using FakeMap = SegmentMap<int, FakeSegment, FakeClosed>;

struct FlushCase {
  const char* name;
  std::vector<int> failing;  // keys whose flush fails, with the message "fail <key>"
  std::string error;         // empty: success
};

TEST(SegmentMapFlushAll, FlushesEveryOpenSegmentAndReturnsTheFirstFailure) {
  const FlushCase cases[] = {
      {"none fails", {}, ""},
      {"the first fails", {1}, "I/O error: fail 1"},
      {"a middle one fails", {2}, "I/O error: fail 2"},
      {"two fail", {2, 4}, "I/O error: fail 2"},
      {"the last fails", {4}, "I/O error: fail 4"},
  };
  for (const FlushCase& c : cases) {
    auto flushed = std::make_shared<std::vector<int>>();
    FakeMap map;
    for (int key : {1, 2, 3, 4}) {
      FakeSegment seg{key, flushed, std::nullopt};
      for (int f : c.failing) {
        if (f == key) seg.fails_with = "fail " + std::to_string(key);
      }
      map.insert_open(key, std::move(seg));
    }
    map.insert_closed(5, FakeClosed{});

    const Status st = map.flush_all();
    EXPECT_EQ(*flushed, (std::vector<int>{1, 2, 3, 4})) << c.name << ": closed ones are skipped";
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().to_string(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvaran::testing
