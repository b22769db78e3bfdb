// Sparse lookups and bounds searched through the per-page summary must give
// exactly what a plain search of the written timestamps gives, whatever the
// spacing of the timestamps, the number of entries around page edges, and
// whether entries were appended or overwritten after the summary was built.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "index/segment.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The reference: positions by std::lower_bound / std::upper_bound.
struct Model {
  std::vector<std::int64_t> ts;
  std::uint64_t lower(std::int64_t t) const {
    return static_cast<std::uint64_t>(std::lower_bound(ts.begin(), ts.end(), t) - ts.begin());
  }
  std::uint64_t upper(std::int64_t t) const {
    return static_cast<std::uint64_t>(std::upper_bound(ts.begin(), ts.end(), t) - ts.begin());
  }
  std::optional<std::uint64_t> position(std::int64_t t) const {
    const std::uint64_t at = lower(t);
    if (at < ts.size() && ts[at] == t) return at;
    return std::nullopt;
  }
};

RecordLocation location_for(std::uint64_t position) { return {position * 64, 3}; }

class IndexSegmentLookupTest : public ::testing::Test {
 protected:
  IndexSegment make(std::int64_t start, std::uint64_t initial_size = 1 << 16) {
    auto s = IndexSegment::create(dir_.path() / "index", start,
                                  {.segment_size = 1 << 20,
                                   .initial_size = initial_size,
                                   .compress_level = 1,
                                   .compress_type = CompressType::Zstd});
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return std::move(*s);
  }

  static void append_all(IndexSegment& s, Model& m, const std::vector<std::int64_t>& ts) {
    for (std::int64_t t : ts) {
      auto appended = s.append(t, location_for(m.ts.size()));
      ASSERT_TRUE(appended.has_value()) << appended.error().to_string() << " at " << m.ts.size();
      m.ts.push_back(t);
    }
  }

  // Every stored timestamp, its neighbours and the extremes.
  static std::vector<std::int64_t> probes(const Model& m) {
    std::vector<std::int64_t> out{kMin, kMin + 1, kMax - 1, kMax, 0, -1, 1};
    for (std::int64_t t : m.ts) {
      out.push_back(t);
      if (t > kMin) out.push_back(t - 1);
      if (t < kMax) out.push_back(t + 1);
    }
    return out;
  }

  static void expect_same(const IndexSegment& s, const Model& m, const std::string& label) {
    for (std::int64_t t : probes(m)) {
      SCOPED_TRACE(label + " at " + std::to_string(t));
      ASSERT_EQ(s.lower_bound(t, false), m.lower(t));
      ASSERT_EQ(s.upper_bound(t, false), m.upper(t));
      const auto hit = s.find(t, false);
      const auto want = m.position(t);
      ASSERT_EQ(hit.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(hit->first, *want);
        EXPECT_EQ(hit->second.timestamp, t);
        EXPECT_EQ(s.find_sparse(t), hit->second);
      }
    }
  }

  TempDir dir_;
};

// Timestamps of `n` entries from `first` on, each gap drawn by `gap`.
template <class Gap>
std::vector<std::int64_t> series(std::int64_t first, std::size_t n, Gap gap) {
  std::vector<std::int64_t> out;
  std::int64_t t = first;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(t);
    if (i + 1 < n) t += gap(i);
  }
  return out;
}

// A lookup's hint: a run without gaps names, for each of its timestamps,
// the entry that holds it; a run with a gap, or no entries, names nothing.
TEST_F(IndexSegmentLookupTest, ADenseRunNamesTheEntryOfEachOfItsTimestamps) {
  const std::vector<std::vector<std::int64_t>> runs = {
      {},        {5},          {-2, -1, 0, 1}, {kMin, kMin + 1, kMin + 2}, {kMax - 1, kMax},
      {0, 1, 3}, {kMin, kMax},
  };
  std::int64_t start = 0;
  for (const std::vector<std::int64_t>& ts : runs) {
    SCOPED_TRACE(::testing::Message()
                 << ts.size() << " entries from " << (ts.empty() ? 0 : ts.front()));
    IndexSegment s = make(ts.empty() ? start++ : ts.front());
    Model m;
    append_all(s, m, ts);
    const bool dense = !ts.empty() && static_cast<std::uint64_t>(ts.back()) -
                                              static_cast<std::uint64_t>(ts.front()) ==
                                          ts.size() - 1;
    const std::optional<IndexSegment::DenseRun> run = s.dense_run();
    ASSERT_EQ(run.has_value(), dense);
    if (!run) continue;
    EXPECT_EQ(run->first, ts.front());
    EXPECT_EQ(run->count, ts.size());
    for (std::int64_t t : ts) {
      const auto into = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(run->first);
      const auto* entry =
          reinterpret_cast<const std::uint8_t*>(run->entries + into * kIndexEntryLen);
      EXPECT_EQ(IndexEntry::timestamp_at(entry), t);
    }
  }
}

// The run is read from the view as it is: a grown file's new view, and
// nothing once the view is gone.
TEST_F(IndexSegmentLookupTest, ADenseRunFollowsTheView) {
  IndexSegment s = make(100, 4096);
  Model m;
  std::vector<std::int64_t> ts(100);
  for (std::size_t i = 0; i < ts.size(); ++i) ts[i] = 100 + static_cast<std::int64_t>(i);
  append_all(s, m, {ts.begin(), ts.begin() + 50});
  ASSERT_TRUE(s.grow());
  append_all(s, m, {ts.begin() + 50, ts.end()});
  const std::optional<IndexSegment::DenseRun> run = s.dense_run();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->count, 100u);
  const auto* last = reinterpret_cast<const std::uint8_t*>(run->entries + 99 * kIndexEntryLen);
  EXPECT_EQ(IndexEntry::timestamp_at(last), 199);
  s.release();
  EXPECT_FALSE(s.dense_run());
}

TEST_F(IndexSegmentLookupTest, SummarySearchMatchesAPlainSearch) {
  std::mt19937_64 rng(7);
  struct Case {
    std::string name;
    std::vector<std::int64_t> ts;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one entry", {42}},
      {"one page less one", series(0, 127, [](std::size_t) { return 1; })},
      {"exactly one page", series(0, 128, [](std::size_t) { return 1; })},
      {"one page and one", series(0, 129, [](std::size_t) { return 1; })},
      {"dense, several pages", series(-500, 1000, [](std::size_t) { return 1; })},
      {"even steps of 7", series(3, 777, [](std::size_t) { return 7; })},
      {"random gaps", series(-100000, 900, [&](std::size_t) { return 1 + rng() % 1000; })},
      {"bursts and jumps",
       series(0, 700, [](std::size_t i) { return i % 50 == 49 ? 1'000'000'000 : 1; })},
      {"spanning the whole range",
       series(kMin, 300, [](std::size_t) { return std::int64_t{1} << 55; })},
      {"ending at the maximum", series(kMax - 400, 401, [](std::size_t) { return 1; })},
      {"extremes only", {kMin, kMin + 1, kMax - 1, kMax}},
      // Many pages, where the page itself is searched from a guess: evenly
      // spaced, ever wider gaps, and one jump that throws every guess off.
      {"dense, many pages", series(0, 128 * 200 + 5, [](std::size_t) { return 1; })},
      {"widening gaps, many pages",
       series(-7, 128 * 60,
              [](std::size_t i) { return 1 + static_cast<std::int64_t>(i * i / 64); })},
      {"one jump, many pages",
       series(0, 128 * 80, [](std::size_t i) { return i == 128 * 70 ? kMax / 2 : 3; })},
      // Nearly even spacing, where a lookup's first guess lands next to the
      // entry, or on a timestamp one away from the one asked for.
      {"dense with a hole every 10th, many pages",
       series(5, 128 * 40, [](std::size_t i) { return i % 10 == 9 ? 2 : 1; })},
      {"dense with one hole per page, many pages",
       series(-3000, 128 * 30, [](std::size_t i) { return i % 128 == 64 ? 2 : 1; })},
      {"last page holds one entry", series(0, 128 * 9 + 1, [](std::size_t) { return 1; })},
      // Every timestamp of a run (a lookup then needs no search), and runs
      // one step short of that.
      {"every timestamp across zero", series(-700, 1400, [](std::size_t) { return 1; })},
      {"every timestamp from the minimum", series(kMin, 300, [](std::size_t) { return 1; })},
      {"every timestamp, one step of 2 at the end",
       series(0, 128 * 5, [](std::size_t i) { return i == 128 * 5 - 2 ? 2 : 1; })},
      {"every timestamp, one step of 2 at the start",
       series(0, 128 * 5, [](std::size_t i) { return i == 0 ? 2 : 1; })},
      {"two entries a step apart", {9, 10}},
      {"two entries two steps apart", {9, 11}},
  };
  for (const Case& c : cases) {
    // Room for the largest case from the start: growth has its own tests.
    IndexSegment s = make(c.ts.empty() ? 0 : c.ts.front(), 1 << 20);
    Model m;
    append_all(s, m, c.ts);
    expect_same(s, m, c.name);
  }
}

// Deleted entries keep their timestamps: a lookup finds them (as deleted)
// where it finds a live one, and a filler slot of a continuous segment the
// same way; nothing outside the written range is found in either mode.
TEST_F(IndexSegmentLookupTest, DeletedAndFillerEntriesAreFoundWhereTheyLie) {
  struct Case {
    std::string name;
    bool continuous;
    std::vector<std::int64_t> ts;
  };
  const std::vector<Case> cases = {
      {"sparse, dense", false, series(100, 128 * 12, [](std::size_t) { return 1; })},
      {"sparse, with gaps", false,
       series(-77, 128 * 12, [](std::size_t i) { return 1 + static_cast<std::int64_t>(i % 4); })},
      {"continuous", true, series(40, 128 * 12, [](std::size_t) { return 1; })},
  };
  for (const Case& c : cases) {
    IndexSegment s = make(c.ts.front(), 1 << 20);
    Model m;
    append_all(s, m, c.ts);
    // Every 7th, and the first and last entries, and page edges.
    std::vector<bool> gone(m.ts.size(), false);
    for (std::size_t i = 0; i < m.ts.size(); ++i) {
      gone[i] = i % 7 == 3 || i == 0 || i + 1 == m.ts.size() || i % 128 == 0 || i % 128 == 127;
      if (gone[i]) {
        ASSERT_TRUE(s.overwrite_entry(i, m.ts[i], RecordLocation::sentinel()).has_value());
      }
    }
    for (std::int64_t t : probes(m)) {
      SCOPED_TRACE(c.name + " at " + std::to_string(t));
      const auto hit = s.find(t, c.continuous);
      const auto want = m.position(t);
      ASSERT_EQ(hit.has_value(), want.has_value());
      if (!want) continue;
      EXPECT_EQ(hit->first, *want);
      EXPECT_EQ(hit->second.timestamp, t);
      EXPECT_EQ(hit->second.is_sentinel(), gone[*want]);
      if (!gone[*want]) {
        EXPECT_EQ(hit->second.location, location_for(*want));
      }
      EXPECT_EQ(c.continuous ? s.find_continuous(t) : s.find_sparse(t), hit->second);
    }
  }
}

TEST_F(IndexSegmentLookupTest, AppendsAfterASearchAreFound) {
  IndexSegment s = make(0);
  Model m;
  std::int64_t next = 0;
  // Searches between appends build the summary early and extend it page by
  // page, including the moment a new page begins.
  for (std::size_t round = 0; round < 12; ++round) {
    std::vector<std::int64_t> batch;
    for (std::size_t i = 0; i < 60 + round * 13; ++i) {
      batch.push_back(next);
      next += 1 + static_cast<std::int64_t>(i % 5);
    }
    append_all(s, m, batch);
    expect_same(s, m, "round " + std::to_string(round));
  }
}

TEST_F(IndexSegmentLookupTest, OverwritesAndRemappingKeepTheSummaryRight) {
  IndexSegment s = make(10);
  Model m;
  append_all(s, m,
             series(10, 600, [](std::size_t i) { return 2 + static_cast<std::int64_t>(i % 3); }));
  expect_same(s, m, "before");

  // A page's first entry repointed (and deleted): the entry found is the new one.
  ASSERT_TRUE(s.overwrite_entry(256, m.ts[256], {999, 7}).has_value());
  ASSERT_TRUE(s.overwrite_entry(384, m.ts[384], RecordLocation::sentinel()).has_value());
  EXPECT_EQ(s.find(m.ts[256], false)->second.location, (RecordLocation{999, 7}));
  EXPECT_TRUE(s.find(m.ts[384], false)->second.is_sentinel());
  expect_same(s, m, "after overwrites");

  // Dropped and mapped again: searches rebuild from the file.
  ASSERT_TRUE(s.flush().has_value());
  s.release();
  ASSERT_TRUE(s.reopen().has_value());
  expect_same(s, m, "after re-map");
  EXPECT_EQ(s.find(m.ts[256], false)->second.location, (RecordLocation{999, 7}));
}

}  // namespace
}  // namespace kelvaran::testing
