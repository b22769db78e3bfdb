// The copy-once reads (read_into, read_latest_into, query_all_into and the
// cursor's next_record_into and collects) against the Record-returning reads
// they stand beside, over sparse and dense timestamps, deletes, fillers,
// empty records, sealed and open blocks, both directions and the range
// ends; and a sink that gives nothing stops the read with the refusal error,
// leaving a cursor where it was.
#include <cstdint>
#include <limits>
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

// The widest possible bounds, used to query every record.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Keeps what it is given as Records; the bytes it hands out are pre-filled
// so that a short copy shows. Refuses the call numbered `refuse_at`.
struct Collector {
  // Each accepted call adds one Record of the requested length filled with 0xEE, and hands out
  // that Record's buffer for the read to write into.
  std::vector<Record> records;
  // Zero-based number of the call that returns nullptr. When unset, no call is refused.
  std::optional<std::size_t> refuse_at;
  // Counts calls only while refuse_at is set, because the && stops before calls++ otherwise.
  std::size_t calls = 0;
  // A non-null target for zero-length records. data() of an empty vector may be null, and a null
  // return would be taken as a refusal.
  std::uint8_t empty_target = 0;

  // A refused call adds no Record, so records.size() counts only accepted calls. Calls after the
  // refused one are accepted again.
  std::uint8_t* operator()(std::int64_t timestamp, std::size_t length) {
    if (refuse_at && calls++ == *refuse_at) return nullptr;
    records.push_back(Record{timestamp, Bytes(length, 0xEE)});
    return length == 0 ? &empty_target : records.back().data.data();
  }
};

struct Case {
  const char* name;
  std::uint64_t cache_bytes;
  bool continuous;
  std::int64_t stride;  // 1: dense timestamps
};

// Stride 5 leaves four-timestamp gaps. With continuous set, those gaps hold fillers, which must
// read as absent and never reach the sink.
constexpr Case kCases[] = {
    {"dense, cache on", 64u << 20, false, 1},
    {"dense, cache off", 0, false, 1},
    {"sparse, cache on", 64u << 20, false, 5},
    {"sparse, continuous (fillers), cache on", 64u << 20, true, 5},
    {"sparse, continuous (fillers), cache off", 0, true, 5},
    {"dense, cache of one block", 300u << 10, false, 1},
};

// Several sealed blocks, a block of its own, empty records, deletes and an
// open block at the end.
DatasetHandle filled(DatasetEnv& env, const Case& c, std::int64_t& last) {
  // The cache is set before create so that the dataset uses this one. A size of 0 turns caching
  // off.
  env.cache = std::make_shared<BlockCache>(c.cache_bytes);
  DatasetOptions o = small_options();
  o.index_continuous = c.continuous ? 1 : 0;
  DatasetHandle ds = env.create(o);
  constexpr std::int64_t kCount = 4000;
  for (std::int64_t i = 0; i < kCount; ++i) {
    // Timestamps start at 10, so the range {0, 9} lies wholly before the data and must give
    // nothing.
    const std::int64_t ts = 10 + i * c.stride;
    // Every 1000th record starting at 500 is a sealed record, and every 13th (i = 0 first) is
    // empty, so zero-length sink calls are exercised. The sealed test comes first, but 500 % 13 is
    // 6, so the two never collide.
    Bytes data = i % 1000 == 500 ? sealed_record(static_cast<std::uint8_t>(i))
                 : i % 13 == 0   ? Bytes()
                                 : noise(static_cast<std::size_t>(i * 31 % 257),
                                         static_cast<std::uint32_t>(i + 1));
    EXPECT_TRUE(ds.write(ts, data));
    last = ts;
  }
  // Deletes every 9th record from i = 3. The bound i < kCount - 1 spares i = 3999 (3996 is a
  // multiple of 9), so `last` still holds a record.
  for (std::int64_t i = 3; i < kCount - 1; i += 9) EXPECT_TRUE(ds.delete_record(10 + i * c.stride));
  return ds;
}

std::vector<std::pair<std::int64_t, std::int64_t>> ranges_for(std::int64_t last) {
  // Whole range, first timestamp, the one after it (a record when dense, a gap or filler when
  // sparse), before the data, the last record, a middle span, and an inverted range that must be
  // empty.
  return {{kI64Min, kI64Max}, {10, 10}, {11, 11}, {0, 9}, {last, last}, {400, 3000}, {50, 40}};
}

TEST(DatasetReadSinkTest, CopyOnceReadsMatchTheRecordReads) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DatasetEnv env;
    std::int64_t last = 0;
    DatasetHandle ds = filled(env, c, last);
    ASSERT_FALSE(HasFailure());

    // Starts below the first timestamp and ends past the last, so misses on both sides are checked
    // as well as every hit.
    for (std::int64_t ts = 5; ts <= last + 3; ++ts) {
      Collector got;
      const bool found = value_or_throw(ds.read_into(ts, got), "read_into");
      const std::optional<Record> expected = value_or_throw(ds.read(ts), "read");
      ASSERT_EQ(found, expected.has_value()) << ts;
      // On a hit the sink is called exactly once, and on a miss never.
      ASSERT_EQ(got.records.size(), found ? 1u : 0u) << ts;
      if (found) {
        ASSERT_EQ(got.records[0], *expected) << ts;
      }
    }
    Collector latest;
    ASSERT_TRUE(value_or_throw(ds.read_latest_into(latest), "read_latest_into"));
    ASSERT_EQ(latest.records, std::vector<Record>{*value_or_throw(ds.read_latest(), "latest")});
    // Once the latest record is deleted, neither finds it.
    ASSERT_TRUE(ds.delete_record(last));
    EXPECT_FALSE(value_or_throw(ds.read_latest_into(latest), "read_latest_into"));
    EXPECT_FALSE(value_or_throw(ds.read_latest(), "latest"));
    // The failed read_latest_into after the delete added nothing, so the one Record from before is
    // all the collector holds.
    EXPECT_EQ(latest.records.size(), 1u);

    for (const auto& [from, to] : ranges_for(last)) {
      SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
      const std::vector<Record> expected = value_or_throw(ds.query_all(from, to), "query_all");
      Collector all;
      // query_all_into returns how many records it delivered, which must equal the Record read's
      // count.
      EXPECT_EQ(value_or_throw(ds.query_all_into(from, to, all), "query_all_into"),
                expected.size());
      EXPECT_EQ(all.records, expected);

      for (const bool backward : {false, true}) {
        SCOPED_TRACE(backward ? "backward" : "forward");
        QueryCursor plain = value_or_throw(ds.query(from, to), "query");
        QueryCursor sunk = value_or_throw(ds.query(from, to), "query");
        if (backward) {
          plain.reverse();
          sunk.reverse();
        }
        const std::vector<Record> walked =
            value_or_throw(std::move(plain).collect_all_records(), "collect");
        Collector steps;
        // The empty body is intended: next_record_into returns false once the range is used up.
        while (value_or_throw(sunk.next_record_into(steps), "next_record_into")) {
        }
        EXPECT_TRUE(sunk.exhausted());
        EXPECT_EQ(steps.records, walked);
      }
    }
  }
}

// Steps, skips, reversals and a switch to lengths, taken by two cursors in
// lockstep, one through the sink.
TEST(DatasetReadSinkTest, CursorStepsMatchThroughSkipsReversalsAndChanges) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DatasetEnv env;
    std::int64_t last = 0;
    DatasetHandle ds = filled(env, c, last);
    ASSERT_FALSE(HasFailure());
    QueryCursor plain = value_or_throw(ds.query(20, last), "query");
    QueryCursor sunk = value_or_throw(ds.query(20, last), "query");
    auto steps = [&](int n) {
      for (int i = 0; i < n; ++i) {
        Collector got;
        const std::optional<Record> expected = value_or_throw(plain.next_record(), "next");
        ASSERT_EQ(value_or_throw(sunk.next_record_into(got), "next_into"), expected.has_value());
        if (expected) {
          ASSERT_EQ(got.records, std::vector<Record>{*expected});
        }
      }
    };
    steps(700);
    plain.skip(5);
    sunk.skip(5);
    steps(3);
    ASSERT_EQ(value_or_throw(plain.next_length(), "length"),
              value_or_throw(sunk.next_length(), "length"));
    steps(2);
    // Changes just ahead of both after they have read ahead.
    Collector peek;
    // A full walk through a separate sink between cursor steps. The assertion only requires that
    // it delivered at least one record.
    ASSERT_TRUE(value_or_throw(ds.query_all_into(20, last, peek), "peek"));
    // last + stride lies past both cursors' upper bound, so the new record and its append must not
    // appear in either walk.
    ASSERT_TRUE(ds.write(last + c.stride, bytes_of("new latest")));
    ASSERT_TRUE(ds.append(last + c.stride, bytes_of(" grown")));
    steps(1);
    plain.reverse();
    sunk.reverse();
    steps(400);
    plain.reverse();
    sunk.reverse();
    Collector rest;
    // Both cursors take at most 900 records, and the two must agree on the count and on every
    // record.
    const std::vector<Record> expected =
        value_or_throw(std::move(plain).collect_take_records(900), "take");
    EXPECT_EQ(value_or_throw(std::move(sunk).collect_take_records_into(900, rest), "take_into"),
              expected.size());
    EXPECT_EQ(rest.records, expected);
  }
}

TEST(DatasetReadSinkTest, RefusingSinkStopsWithTheRefusalAndLeavesTheCursor) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DatasetEnv env;
    std::int64_t last = 0;
    DatasetHandle ds = filled(env, c, last);
    ASSERT_FALSE(HasFailure());

    // Refuses the very first call, so the point read fails before any Record is kept.
    Collector refuse_first{.refuse_at = 0};
    const Result<bool> point = ds.read_into(10, refuse_first);
    ASSERT_FALSE(point);
    EXPECT_TRUE(is_record_sink_refused(point.error())) << point.error().to_string();
    EXPECT_EQ(point.error().message(), kRecordSinkRefusedMessage);
    // Absent records never reach the sink.
    EXPECT_FALSE(value_or_throw(ds.read_into(last + 1, refuse_first), "absent"));

    Collector refuse_third{.refuse_at = 2};
    const Result<std::uint64_t> all = ds.query_all_into(kI64Min, kI64Max, refuse_third);
    ASSERT_FALSE(all);
    EXPECT_TRUE(is_record_sink_refused(all.error()));
    // Calls 0 and 1 are accepted and call 2 is refused, so the range read stops with exactly two
    // records kept.
    EXPECT_EQ(refuse_third.records.size(), 2u);

    for (const bool backward : {false, true}) {
      SCOPED_TRACE(backward ? "backward" : "forward");
      // The expected order for this direction, from a plain cursor over the same full range.
      const std::vector<Record> expected = [&] {
        QueryCursor p = value_or_throw(ds.query(kI64Min, kI64Max), "query");
        if (backward) p.reverse();
        return value_or_throw(std::move(p).collect_all_records(), "collect");
      }();
      QueryCursor cursor = value_or_throw(ds.query(kI64Min, kI64Max), "query");
      if (backward) cursor.reverse();
      Collector got;
      // Refusals at the first step, inside a run read ahead and at a block
      // boundary; each time the same record comes next.
      for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{300}}) {
        // The targets 0, 5 and 300 are running totals: got keeps every accepted record across
        // rounds, so each round steps only up to the next total.
        while (got.records.size() < at) {
          ASSERT_TRUE(value_or_throw(cursor.next_record_into(got), "step"));
        }
        // A fresh collector refuses its first call. The cursor must not move, so the next round
        // picks up at the record that was refused.
        Collector refusing{.refuse_at = 0};
        const Result<bool> step = cursor.next_record_into(refusing);
        ASSERT_FALSE(step);
        EXPECT_TRUE(is_record_sink_refused(step.error()));
        EXPECT_FALSE(cursor.exhausted());
      }
      // Calls 0 through 9 are accepted and call 10 is refused, so the collect stops after ten
      // records.
      Collector tail_refusing{.refuse_at = 10};
      const Result<std::uint64_t> collected =
          std::move(cursor).collect_all_records_into(tail_refusing);
      ASSERT_FALSE(collected);
      EXPECT_TRUE(is_record_sink_refused(collected.error()));
      got.records.insert(got.records.end(), tail_refusing.records.begin(),
                         tail_refusing.records.end());
      // 310 is the 300 records stepped plus the 10 from the collect. Matching the first 310
      // expected records shows that no refusal skipped or repeated a record.
      ASSERT_EQ(got.records.size(), 310u);
      EXPECT_EQ(got.records, std::vector<Record>(expected.begin(), expected.begin() + 310));
    }
  }
}

}  // namespace
}  // namespace kelvaran
