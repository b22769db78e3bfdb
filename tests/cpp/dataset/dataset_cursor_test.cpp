/*
 * Tests a query cursor over a dataset. The cases cover walks through ranges with deletes, skips,
 * reversal and put-back, each checked against a list of timestamps. Further tests cover collecting
 * lengths and records, seeing writes made between steps, failing once the dataset is closed, how
 * the retention threshold and a reclaim bound the walk, and reading sealed blocks with a block
 * cache of capacity zero. The drain helpers call next_record until it gives nothing and keep only
 * timestamps, so most checks compare ordered lists. Each test and each case builds its own
 * DatasetEnv, so no dataset is shared between them.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "support/dataset_fixture.h"

namespace kelvaran {
namespace {

using testing::bytes_of;
using testing::DatasetEnv;
using testing::small_options;
using testing::timestamps;
using testing::value_or_throw;

// The extreme int64 values serve two purposes. As query bounds they take in every timestamp. As
// written timestamps they check that a walk which reaches the very edge of the range still ends.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Steps until next_record yields an empty optional. A failing step throws through value_or_throw,
// so an error fails the test instead of passing for a shorter list.
std::vector<std::int64_t> drain(QueryCursor& c) {
  std::vector<std::int64_t> out;
  while (true) {
    auto r = value_or_throw(c.next_record(), "next_record");
    if (!r) return out;
    out.push_back(r->timestamp);
  }
}
// Takes the query Result itself, so a failed query throws rather than giving an empty list.
std::vector<std::int64_t> drain_new(Result<QueryCursor> c) {
  QueryCursor cursor = value_or_throw(std::move(c), "query");
  return drain(cursor);
}

// Takes `steps` records, puts the last one back and drains the rest: every
// record served, in order.
std::function<std::vector<std::int64_t>(QueryCursor&)> put_back_after(int steps) {
  // Each of the first steps dereferences its record, so steps must be at least 1 and no larger
  // than the records left. Example: with {1, 2, 3} and steps 2, out is {1, 2}; putting back 2
  // makes drain give 2, 3, so the result is {1, 2, 2, 3}.
  return [steps](QueryCursor& c) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < steps; ++i)
      out.push_back(value_or_throw(c.next_record(), "next")->timestamp);
    // put_back takes the timestamp of the record just served, and the next step serves that record
    // again.
    c.put_back(out.back());
    for (auto ts : drain(c)) out.push_back(ts);
    return out;
  };
}

TEST(DatasetCursorTest, Walks) {
  // Timestamps in written are all written before any in deleted are deleted. start and end go to
  // query, and walk returns the timestamps it was served.
  struct Case {
    const char* name;
    std::vector<std::int64_t> written;
    std::vector<std::int64_t> deleted;
    std::int64_t start, end;
    std::function<std::vector<std::int64_t>(QueryCursor&)> walk;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"forward skips deleted", {1, 2, 3}, {2}, kMin, kMax, drain, {1, 3}},
      {"skip before the first step",
       {1, 2, 3},
       {2},
       kMin,
       kMax,
       [](QueryCursor& c) { return drain(c.skip(1)); },
       {3}},
      {"skip past the end",
       {1, 2, 3},
       {},
       kMin,
       kMax,
       [](QueryCursor& c) {
         // Five skips over three records leave nothing to serve, and the cursor must already
         // report itself exhausted.
         auto out = drain(c.skip(5));
         EXPECT_TRUE(c.exhausted());
         return out;
       },
       {}},
      {"reverse after one",
       {1, 2, 3, 4, 5},
       {},
       kMin,
       kMax,
       [](QueryCursor& c) {
         // The forward step serves 1. The reversed walk then starts from the far end and stops
         // above 1, because 1 has already been served, giving {1, 5, 4, 3, 2}.
         std::vector<std::int64_t> out{value_or_throw(c.next_record(), "next")->timestamp};
         for (auto ts : drain(c.reverse())) out.push_back(ts);
         return out;
       },
       {1, 5, 4, 3, 2}},
      {"pending front skip survives reverse",
       {1, 2, 3},
       {},
       kMin,
       kMax,
       [](QueryCursor& c) { return drain(c.skip(1).reverse()); },
       {3, 2}},
      {"backward skip",
       {1, 2, 3, 4},
       {3},
       kMin,
       kMax,
       [](QueryCursor& c) { return drain(c.reverse().skip(1)); },
       {2, 1}},
      {"largest timestamp ends a forward walk", {5, kMax}, {}, 0, kMax, drain, {5, kMax}},
      {"smallest timestamp ends a backward walk",
       {kMin, 5},
       {},
       kMin,
       10,
       [](QueryCursor& c) { return drain(c.reverse()); },
       {5, kMin}},
      {"end below start", {1, 2}, {}, 2, 1, drain, {}},
      {"a record put back comes again", {1, 2, 3}, {}, kMin, kMax, put_back_after(2), {1, 2, 2, 3}},
      {"put back past a deleted entry", {1, 2, 3}, {1}, kMin, kMax, put_back_after(1), {2, 2, 3}},
      {"put back after a skip",
       {1, 2, 3, 4},
       {},
       kMin,
       kMax,
       [](QueryCursor& c) { return put_back_after(1)(c.skip(2)); },
       {3, 3, 4}},
      {"put back backward",
       {1, 2, 3},
       {2},
       kMin,
       kMax,
       [](QueryCursor& c) { return put_back_after(1)(c.reverse()); },
       {3, 3, 1}},
      {"put back the largest timestamp",
       {5, kMax},
       {},
       0,
       kMax,
       put_back_after(2),
       {5, kMax, kMax}},
      {"put back the smallest timestamp",
       {kMin, 5},
       {},
       kMin,
       10,
       [](QueryCursor& c) { return put_back_after(2)(c.reverse()); },
       {5, kMin, kMin}},
      {"inner range", {1, 2, 3, 4, 5}, {}, 2, 4, drain, {2, 3, 4}},
  };
  // A fresh env per case keeps each case's writes and deletes from reaching the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatasetEnv env;
    DatasetHandle ds = env.create();
    for (std::int64_t ts : c.written) ASSERT_TRUE(ds.write(ts, bytes_of("r")));
    for (std::int64_t ts : c.deleted) ASSERT_TRUE(ds.delete_record(ts));
    QueryCursor cursor = value_or_throw(ds.query(c.start, c.end), "query");
    EXPECT_EQ(c.walk(cursor), c.expected);
  }
}

TEST(DatasetCursorTest, LengthsAndCollect) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  ASSERT_TRUE(ds.write(2, bytes_of("bbb")));
  ASSERT_TRUE(ds.write(3, bytes_of("cc")));
  // RecordLength is {timestamp, length}: "bbb" at timestamp 2 gives {2, 3}.
  EXPECT_EQ(value_or_throw(ds.query(kMin, kMax), "q").collect_all_lengths().value(),
            (std::vector<RecordLength>{{1, 1}, {2, 3}, {3, 2}}));
  EXPECT_EQ(timestamps(value_or_throw(ds.query(kMin, kMax), "q").collect_take_records(2).value()),
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(value_or_throw(ds.query(kMin, kMax), "q").collect_take_records(0).value().empty());
  QueryCursor done = value_or_throw(ds.query(kMin, kMax), "q");
  drain(done);
  // A cursor that drain has already emptied collects nothing. The std::move calls collect on an
  // rvalue, as with the temporaries above.
  EXPECT_TRUE(std::move(done).collect_all_records().value().empty());
  QueryCursor backward = value_or_throw(ds.query(kMin, kMax), "q");
  // Reversed, the first length taken is that of the last record, {3, 2}.
  EXPECT_EQ(std::move(backward.reverse()).collect_take_lengths(1).value(),
            (std::vector<RecordLength>{{3, 2}}));
}

TEST(DatasetCursorTest, SeesWritesBetweenStepsAndFailsOnceClosed) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  ASSERT_TRUE(ds.write(10, bytes_of("a")));
  ASSERT_TRUE(ds.write(20, bytes_of("b")));
  // The range 0..100 admits the record at 30 that is written after the first step.
  QueryCursor c = value_or_throw(ds.query(0, 100), "query");
  EXPECT_EQ(value_or_throw(c.next_record(), "next")->timestamp, 10);
  ASSERT_TRUE(ds.write(30, bytes_of("c")));
  ASSERT_TRUE(ds.write(20, bytes_of("b2")));
  // The record at 20 was rewritten after the cursor was made, and the step returns the new data,
  // not what was there when the query began.
  auto second = value_or_throw(c.next_record(), "next");
  EXPECT_EQ(second->data, bytes_of("b2"));
  EXPECT_EQ(value_or_throw(c.next_record(), "next")->timestamp, 30);

  QueryCursor open = value_or_throw(ds.query(0, 100), "query");
  ASSERT_TRUE(ds.close());
  // The cursor was opened before close, and its first step after close fails with the closed
  // message naming the env's key.
  auto step = open.next_record();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "dataset sensor/raw is closed");
}

TEST(DatasetCursorTest, RangeBelowTheThresholdYieldsNothing) {
  DatasetEnv env;
  DatasetOptions o = small_options();
  // With a window of 5 and latest 20, the threshold is 15. So 0..14 yields nothing, and 0..16
  // yields only 15 and 16.
  o.retention_window = 5;
  DatasetHandle ds = env.create(o);
  for (std::int64_t ts = 1; ts <= 20; ++ts) ASSERT_TRUE(ds.write(ts, bytes_of("r")));
  EXPECT_TRUE(drain_new(ds.query(0, 14)).empty());
  EXPECT_EQ(drain_new(ds.query(0, 16)), (std::vector<std::int64_t>{15, 16}));
}

TEST(DatasetCursorTest, ReclaimBetweenStepsMovesTheWalkToTheThreshold) {
  DatasetEnv env;
  DatasetOptions o = small_options();
  // About 64 records per data segment and 124 entries per index segment:
  // the first index segment outlives the data segments it points into.
  o.data_segment_size = 64u << 10;
  o.initial_data_segment_size = 64u << 10;
  // 200 records of 1000 bytes fill several data segments. With a window of 1000, writing 1100
  // later moves the threshold to 100.
  o.retention_window = 1000;
  DatasetHandle ds = env.create(o);
  for (std::int64_t ts = 0; ts < 200; ++ts) ASSERT_TRUE(ds.write(ts, Bytes(1000, 1)));
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "backward" : "forward");
    QueryCursor c = value_or_throw(ds.query(kMin, kMax), "query");
    if (reversed) c.reverse();
    ASSERT_TRUE(value_or_throw(c.next_record(), "next"));
    if (!reversed) {
      ASSERT_TRUE(ds.write(1100, bytes_of("late")));  // threshold now 100
      // The reclaim must free something, or the jump checked next would show nothing.
      ASSERT_GT(value_or_throw(ds.reclaim_expired(), "reclaim"), 0u);
      // Records 1 to 99 are never served: the walk moves straight to the threshold.
      EXPECT_EQ(value_or_throw(c.next_record(), "next")->timestamp, 100);
    } else {
      // The backward pass runs on the same dataset after the forward pass wrote 1100, so its walk
      // from 1100 down stops at the threshold, 100.
      const auto rest = drain(c);
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(rest.back(), 100);
    }
  }
}

TEST(DatasetCursorTest, WalksSealedBlocksWithTheCacheOff) {
  DatasetEnv env;
  // A cache of capacity zero keeps nothing, so each read of a sealed block must decode it afresh.
  env.cache = std::make_shared<BlockCache>(0);
  DatasetHandle ds = env.create();
  // Enough small records to fill and seal several 256 KiB blocks.
  std::vector<Bytes> written;
  // 3000 records of 200 bytes are about 600 KB, more than two 256 KiB blocks.
  for (std::int64_t ts = 0; ts < 3000; ++ts) {
    written.push_back(testing::noise(200, static_cast<std::uint32_t>(ts) + 1));
    ASSERT_TRUE(ds.write(ts, written.back()));
  }
  QueryCursor c = value_or_throw(ds.query(kMin, kMax), "query");
  for (std::int64_t ts = 0; ts < 3000; ++ts) {
    auto r = value_or_throw(c.next_record(), "next");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->timestamp, ts);
    ASSERT_EQ(r->data, written[static_cast<std::size_t>(ts)]);
  }
  EXPECT_FALSE(value_or_throw(c.next_record(), "next"));
  // Reading every block left no entry behind in the cache.
  EXPECT_EQ(env.cache->entry_count(), 0u);
}

}  // namespace
}  // namespace kelvaran
