// Every read path (point reads, lengths, whole-range reads, cursors in both
// directions with skips and reversals) against a plain model of the records,
// over one workload of writes, deletes, corrections, rewrites and appends,
// with the block cache on, off and too small for the walk. Cursors are also
// stepped while the dataset changes under them: each step must see the
// records as they are at that step.
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dataset_fixture.h"

namespace kelvaran {
namespace {

using testing::bytes_of;
using testing::DatasetEnv;
using testing::noise;
using testing::sealed_record;
using testing::small_options;
using testing::value_or_throw;

using Model = std::map<std::int64_t, Bytes>;

struct Mode {
  const char* name;
  std::uint64_t cache_bytes;
  bool continuous;
};

constexpr Mode kModes[] = {
    {"cache on, sparse", 64u << 20, false},
    {"cache off, sparse", 0, false},
    {"cache of one block, sparse", 300u << 10, false},
    {"cache on, continuous", 64u << 20, true},
    {"cache off, continuous", 0, true},
};

// Changes the dataset and the model alike.
struct Subject {
  DatasetHandle ds;
  Model model;

  void write(std::int64_t ts, const Bytes& data) {
    ASSERT_TRUE(ds.write(ts, data));
    model[ts] = data;
  }
  void erase(std::int64_t ts) {
    ASSERT_TRUE(ds.delete_record(ts));
    model.erase(ts);
  }
  void append(std::int64_t ts, const Bytes& extra) {
    const Status st = ds.append(ts, extra);
    ASSERT_TRUE(st) << st.error().to_string();
    Bytes& d = model[ts];
    d.insert(d.end(), extra.begin(), extra.end());
  }
};

// Records of many sizes over several sealed blocks, some in blocks of their
// own, with gaps between timestamps (fillers in continuous mode), then
// deletes, rewrites of older timestamps, a correction and an append.
void fill(Subject& s) {
  constexpr std::int64_t kCount = 3000;
  for (std::int64_t i = 0; i < kCount; ++i) {
    const std::int64_t ts = i * 3;
    if (i % 500 == 250) {
      s.write(ts, sealed_record(static_cast<std::uint8_t>(i)));
    } else {
      s.write(ts, noise(static_cast<std::size_t>(i * 37 % 301), static_cast<std::uint32_t>(i + 1)));
    }
  }
  for (std::int64_t i = 0; i < kCount; i += 7) s.erase(i * 3);
  for (std::int64_t i = 5; i < kCount; i += 11)
    s.write(i * 3, bytes_of("rewritten " + std::to_string(i)));
  const std::int64_t latest = (kCount - 1) * 3;
  s.write(latest, bytes_of("corrected"));
  s.append(latest, bytes_of(" and appended"));
}

std::vector<Record> model_range(const Model& m, std::int64_t from, std::int64_t to) {
  std::vector<Record> out;
  for (auto it = m.lower_bound(from); it != m.end() && it->first <= to; ++it) {
    out.push_back(Record{it->first, it->second});
  }
  return out;
}

// The record a cursor step must return: the first (last when backward)
// model record inside the bounds the cursor has left.
std::optional<Record> model_step(const Model& m, std::int64_t& lo, std::int64_t& hi,
                                 bool backward) {
  if (hi < lo) return std::nullopt;
  if (!backward) {
    auto it = m.lower_bound(lo);
    if (it == m.end() || it->first > hi) return std::nullopt;
    lo = it->first + 1;
    return Record{it->first, it->second};
  }
  auto it = m.upper_bound(hi);
  if (it == m.begin()) return std::nullopt;
  --it;
  if (it->first < lo) return std::nullopt;
  hi = it->first - 1;
  return Record{it->first, it->second};
}

void expect_point_reads(Subject& s) {
  const std::int64_t last = s.model.rbegin()->first;
  for (std::int64_t ts = -2; ts <= last + 2; ++ts) {
    auto it = s.model.find(ts);
    auto r = value_or_throw(s.ds.read(ts), "read");
    auto len = value_or_throw(s.ds.read_length(ts), "read_length");
    if (it == s.model.end()) {
      ASSERT_FALSE(r) << ts;
      ASSERT_FALSE(len) << ts;
    } else {
      ASSERT_TRUE(r) << ts;
      ASSERT_EQ(r->timestamp, ts);
      ASSERT_EQ(r->data, it->second) << ts;
      ASSERT_EQ(len, it->second.size()) << ts;
    }
  }
}

void expect_range_reads(Subject& s) {
  const std::pair<std::int64_t, std::int64_t> ranges[] = {
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
      {1, 2},
      {700, 4400},
      {4000, 4000},
  };
  for (const auto& [from, to] : ranges) {
    SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
    const std::vector<Record> expected = model_range(s.model, from, to);
    EXPECT_EQ(value_or_throw(s.ds.query_all(from, to), "query_all"), expected);
    std::vector<RecordLength> lengths;
    for (const Record& r : expected) {
      lengths.push_back({r.timestamp, static_cast<std::uint32_t>(r.data.size())});
    }
    EXPECT_EQ(value_or_throw(s.ds.query_length_all(from, to), "query_length_all"), lengths);
    QueryCursor forward = value_or_throw(s.ds.query(from, to), "query");
    EXPECT_EQ(value_or_throw(std::move(forward).collect_all_records(), "collect"), expected);
    QueryCursor backward = value_or_throw(s.ds.query(from, to), "query");
    backward.reverse();
    const std::vector<Record> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(value_or_throw(std::move(backward).collect_all_records(), "collect"), reversed);
    QueryCursor by_length = value_or_throw(s.ds.query(from, to), "query");
    EXPECT_EQ(value_or_throw(std::move(by_length).collect_all_lengths(), "collect"), lengths);
  }
}

// Steps, skips, reversals and a switch between records and lengths, each
// step checked against what is left of the model's range.
void expect_mixed_walk(Subject& s) {
  std::int64_t lo = 100;
  std::int64_t hi = 8000;
  QueryCursor c = value_or_throw(s.ds.query(lo, hi), "query");
  bool backward = false;
  auto steps = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::optional<Record> expected = model_step(s.model, lo, hi, backward);
      ASSERT_EQ(value_or_throw(c.next_record(), "next_record"), expected);
    }
  };
  auto skip = [&](int n) {
    c.skip(static_cast<std::uint64_t>(n));
    for (int i = 0; i < n; ++i) model_step(s.model, lo, hi, backward);
  };
  steps(40);
  skip(3);
  steps(2);
  c.reverse();
  backward = true;
  steps(300);
  skip(250);
  const std::optional<Record> expected = model_step(s.model, lo, hi, backward);
  auto length = value_or_throw(c.next_length(), "next_length");
  ASSERT_EQ(length.has_value(), expected.has_value());
  if (expected) {
    EXPECT_EQ(length->timestamp, expected->timestamp);
    EXPECT_EQ(length->length, expected->data.size());
  }
  steps(5);
  c.reverse();
  backward = false;
  steps(100000 / 3);
  EXPECT_FALSE(value_or_throw(c.next_record(), "next_record"));
  EXPECT_TRUE(c.exhausted());
}

// A cursor far enough into its walk to read ahead, then changes just ahead
// of it (and behind it): every following step sees the change.
void expect_changes_between_steps(Subject& s, bool backward) {
  std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  QueryCursor c = value_or_throw(s.ds.query(lo, hi), "query");
  if (backward) c.reverse();
  auto step = [&] {
    const std::optional<Record> expected = model_step(s.model, lo, hi, backward);
    ASSERT_EQ(value_or_throw(c.next_record(), "next_record"), expected);
  };
  for (int i = 0; i < 600; ++i) step();
  // The next records in walk order, from the model.
  std::vector<std::int64_t> ahead;
  if (!backward) {
    for (auto it = s.model.lower_bound(lo); it != s.model.end() && ahead.size() < 4; ++it) {
      ahead.push_back(it->first);
    }
  } else {
    for (auto it = std::make_reverse_iterator(s.model.upper_bound(hi));
         it != s.model.rend() && ahead.size() < 4; ++it) {
      ahead.push_back(it->first);
    }
  }
  ASSERT_EQ(ahead.size(), 4u);
  s.erase(ahead[0]);
  step();  // ahead[1]
  // Only the last record written takes an append: before the rewrite.
  const std::int64_t latest = s.model.rbegin()->first;
  s.append(latest, bytes_of("+"));
  s.write(ahead[2], bytes_of("changed under the cursor"));
  step();
  s.erase(ahead[3]);
  s.write(latest + 5, bytes_of("new latest"));
  for (int i = 0; i < 5; ++i) step();
  QueryCursor rest = std::move(c);
  std::vector<Record> expected;
  while (auto r = model_step(s.model, lo, hi, backward)) expected.push_back(*r);
  EXPECT_EQ(value_or_throw(std::move(rest).collect_all_records(), "collect"), expected);
}

TEST(DatasetReadPathsTest, EveryPathMatchesTheModelInEveryCacheMode) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    DatasetEnv env;
    env.cache = std::make_shared<BlockCache>(mode.cache_bytes);
    DatasetOptions o = small_options();
    o.index_continuous = mode.continuous ? 1 : 0;
    Subject s{env.create(o), {}};
    fill(s);
    ASSERT_FALSE(HasFatalFailure());
    expect_point_reads(s);
    expect_range_reads(s);
    expect_mixed_walk(s);
    // Again with every segment closed: reads map them back.
    ASSERT_TRUE(s.ds.close_idle());
    expect_range_reads(s);
    expect_changes_between_steps(s, /*backward=*/false);
    expect_changes_between_steps(s, /*backward=*/true);
    expect_point_reads(s);
    if (mode.cache_bytes == 0) {
      EXPECT_EQ(env.cache->entry_count(), 0u);
    }
  }
}

}  // namespace
}  // namespace kelvaran
