#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "cache.h"
#include "header.h"
#include "queue/notify.h"
#include "support/dataset_fixture.h"
#include "support/os_limits.h"
#include "util/clock.h"
#include "util/thread_pool.h"

namespace kelvaran {
namespace {

using testing::bytes_of;
using testing::data_at;
using testing::DatasetEnv;
using testing::inspect_of;
using testing::small_options;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

DatasetOptions continuous_options() {
  DatasetOptions o = small_options();
  o.index_continuous = 1;
  return o;
}

// Data segments that never grow and fill after some sixty 1000-byte records,
// behind one index segment: writes roll over to new data segments only.
DatasetOptions fixed_64k_data_segments() {
  DatasetOptions o = small_options();
  o.data_segment_size = 64u << 10;
  o.initial_data_segment_size = 64u << 10;
  o.index_segment_size = 1u << 20;
  return o;
}

std::size_t data_segment_count(DatasetHandle& ds) { return inspect_of(ds).data_segments; }

// The three cases of a write, told apart by where the journal sees the
// entry and by the invalid-record count they leave.
TEST(DatasetWriteTest, WriteCases) {
  struct Case {
    const char* name;
    DatasetOptions options;
    std::vector<std::pair<std::int64_t, Bytes>> before;
    std::vector<std::int64_t> deleted;
    std::int64_t ts;
    bool same_location;  // the entry kept its place: corrected in place
    std::uint64_t invalid;
  };
  const Bytes sealed = testing::sealed_record();
  const Case cases[] = {
      {"latest corrected in place", small_options(), {{10, bytes_of("a")}}, {}, 10, true, 0},
      {"latest in a sealed block written anew", small_options(), {{10, sealed}}, {}, 10, false, 1},
      {"older rewritten",
       small_options(),
       {{10, bytes_of("a")}, {20, bytes_of("b")}},
       {},
       10,
       false,
       1},
      {"older deleted rewritten without counting",
       small_options(),
       {{10, bytes_of("a")}, {20, bytes_of("b")}},
       {10},
       10,
       false,
       1},
      {"continuous gap filled",
       continuous_options(),
       {{10, bytes_of("a")}, {13, bytes_of("b")}},
       {},
       12,
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatasetEnv env;
    DatasetHandle ds = env.create(c.options);
    for (const auto& [ts, data] : c.before) ASSERT_TRUE(ds.write(ts, data));
    for (std::int64_t ts : c.deleted) ASSERT_TRUE(ds.delete_record(ts));
    const std::optional<std::int64_t> latest = ds.latest_timestamp();
    std::optional<IndexInfo> old_entry;
    for (const auto& call : env.journal->calls) {
      if (call.op == "write" && call.entry.timestamp == c.ts) old_entry = call.entry;
    }
    env.journal->calls.clear();

    ASSERT_TRUE(ds.write(c.ts, bytes_of("new")));
    EXPECT_EQ(data_at(ds, c.ts), bytes_of("new"));
    ASSERT_EQ(env.journal->calls.size(), 1u);
    const IndexInfo entry = env.journal->calls[0].entry;
    EXPECT_EQ(env.journal->calls[0].identifier, 7u);
    EXPECT_EQ(entry.timestamp, c.ts);
    if (old_entry) {
      EXPECT_EQ(entry == *old_entry, c.same_location);
    }
    EXPECT_EQ(inspect_of(ds).total_invalid_record_count, c.invalid);
    EXPECT_EQ(ds.latest_timestamp(), latest);  // none of these moves it
  }
}

TEST(DatasetWriteTest, OlderTimestampNeverWrittenNeedsAnEntryInSparseMode) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  ASSERT_TRUE(ds.write(10, bytes_of("a")));
  ASSERT_TRUE(ds.write(20, bytes_of("b")));
  auto w = ds.write(15, bytes_of("c"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(w.error().message(),
            "no index entry at timestamp 15 (required for out-of-order write)");
  EXPECT_FALSE(*ds.read(15));
}

TEST(DatasetWriteTest, RecordSizeLimitIsFourMebibytes) {
  DatasetEnv env;
  DatasetOptions o = small_options();
  o.data_segment_size = 16u << 20;
  o.initial_data_segment_size = 8u << 20;
  DatasetHandle ds = env.create(o);
  ASSERT_TRUE(ds.write(1, Bytes(kMaxRecordDataLen, 7)));
  EXPECT_EQ(ds.read_length(1).value(), kMaxRecordDataLen);
  const Bytes over(kMaxRecordDataLen + 1, 7);
  for (auto r : {ds.write(2, over), ds.append(2, over)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "record data_len exceeds 4MiB limit");
  }
  EXPECT_EQ(ds.latest_timestamp(), 1);
}

TEST(DatasetWriteTest, ReadOnlyDatasetRefusesEveryChange) {
  DatasetEnv env;
  {
    DatasetHandle ds = env.create();
    ASSERT_TRUE(ds.write(1, bytes_of("a")));
    ASSERT_TRUE(ds.close());
  }
  DatasetHandle ro = env.open(/*read_only=*/true);
  EXPECT_EQ(ro.write(2, bytes_of("b")).error().message(), "read-only dataset cannot be written");
  EXPECT_EQ(ro.append(1, bytes_of("b")).error().message(), "read-only dataset cannot be appended");
  EXPECT_EQ(ro.delete_record(1).error().message(), "read-only dataset cannot be deleted");
  EXPECT_EQ(data_at(ro, 1), bytes_of("a"));
}

TEST(DatasetWriteTest, LegacyRetentionCountsBackFromTheLatestRecord) {
  DatasetEnv env;
  DatasetOptions o = small_options();
  o.retention_window = 100;
  DatasetHandle ds = env.create(o);
  // With no record yet nothing is expired.
  ASSERT_TRUE(ds.write(-5000, bytes_of("old")));
  ASSERT_TRUE(ds.write(899, bytes_of("a")));
  ASSERT_TRUE(ds.write(900, bytes_of("b")));
  ASSERT_TRUE(ds.write(1000, bytes_of("c")));
  ASSERT_TRUE(ds.write(900, bytes_of("b2")));  // exactly at the threshold
  auto expired = ds.write(899, bytes_of("a2"));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), ErrorKind::Expired);
  EXPECT_EQ(expired.error().message(), "timestamp 899 is older than retention threshold 900");
  EXPECT_EQ(ds.delete_record(899).error().kind(), ErrorKind::Expired);
  EXPECT_FALSE(*ds.read(899));
}

TEST(DatasetWriteTest, WallClockRetentionAndTheFloor) {
  ManualClock clock;
  clock.set_wall(std::chrono::seconds(1'000'000));
  ScopedClock scoped(clock);
  DatasetEnv env;
  DatasetOptions o = small_options();
  o.timestamp_units_per_second = 1000;
  o.retention_window = 10'000;  // ten seconds
  DatasetHandle ds = env.create(o);
  const std::int64_t threshold = 1'000'000'000 - 10'000;
  ASSERT_TRUE(ds.write(threshold, bytes_of("at")));
  auto expired = ds.write(threshold - 1, bytes_of("below"));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), fmt::format("timestamp {} is older than retention "
                                                   "threshold {}",
                                                   threshold - 1, threshold));

  // A reclaim raises the floor; a clock set back does not lower it.
  ASSERT_TRUE(ds.reclaim_expired());
  clock.set_wall(std::chrono::seconds(500'000));
  EXPECT_EQ(ds.write(threshold - 1, bytes_of("x")).error().kind(), ErrorKind::Expired);
  ASSERT_TRUE(ds.write(threshold + 1, bytes_of("y")));
}

TEST(DatasetWriteTest, WriteNowUsesWholeSecondsTimesTheUnit) {
  ManualClock clock;
  clock.set_wall(std::chrono::milliseconds(1'700'000'000'750));
  ScopedClock scoped(clock);
  DatasetEnv env;
  DatasetOptions o = small_options();
  o.timestamp_units_per_second = 1000;
  DatasetHandle ds = env.create(o);
  ASSERT_TRUE(ds.write_now(bytes_of("first")));
  ASSERT_TRUE(ds.write_now(bytes_of("second")));  // same second: corrected
  EXPECT_EQ(ds.latest_timestamp(), 1'700'000'000'000);
  EXPECT_EQ(data_at(ds, 1'700'000'000'000), bytes_of("second"));
  EXPECT_EQ(inspect_of(ds).total_invalid_record_count, 0u);
  ASSERT_TRUE(ds.append_now(bytes_of("+")));
  EXPECT_EQ(data_at(ds, 1'700'000'000'000), bytes_of("second+"));
}

TEST(DatasetWriteTest, WriteNextCountsFromOneAndStopsAtTheLargestTimestamp) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  EXPECT_EQ(ds.write_next(bytes_of("a")).value(), 1);
  EXPECT_EQ(ds.write_next(bytes_of("b")).value(), 2);
  ASSERT_TRUE(ds.write(kMax, bytes_of("last")));
  auto next = ds.write_next(bytes_of("c"));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(data_at(ds, kMax), bytes_of("last"));  // nothing written over it
}

TEST(DatasetWriteTest, AppendCases) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  ASSERT_TRUE(ds.append(5, Bytes()));  // empty dataset, empty data: nothing
  EXPECT_FALSE(ds.latest_timestamp());
  ASSERT_TRUE(ds.append(5, bytes_of("ab")));  // becomes a write
  ASSERT_TRUE(ds.append(5, bytes_of("cd")));
  EXPECT_EQ(data_at(ds, 5), bytes_of("abcd"));
  ASSERT_TRUE(ds.append(5, Bytes()));
  ASSERT_EQ(env.journal->calls.size(), 2u);
  EXPECT_EQ(env.journal->calls[0].op, "append");
  EXPECT_EQ(env.journal->calls[0].previous, 0u);
  EXPECT_EQ(env.journal->calls[1].previous, 2u);
  EXPECT_EQ(env.journal->calls[1].appended, 2u);
  EXPECT_EQ(env.journal->calls[0].entry, env.journal->calls[1].entry);

  EXPECT_EQ(ds.append(4, Bytes()).error().message(),
            "append timestamp is older than latest_written_timestamp");
  ASSERT_TRUE(ds.delete_record(5));
  auto deleted = ds.append(5, bytes_of("x"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(deleted.error().message(), "latest index entry at timestamp 5 is deleted");
}

TEST(DatasetWriteTest, AppendGrowsAFullSegmentOnceLikeAWrite) {
  DatasetEnv env;
  DatasetOptions o = small_options();
  o.initial_data_segment_size = 4096;
  DatasetHandle ds = env.create(o);
  ASSERT_TRUE(ds.write(1, Bytes(3000, 1)));
  ASSERT_TRUE(ds.append(1, Bytes(2000, 2)));  // beyond the 4 KiB file
  Bytes expected(3000, 1);
  expected.insert(expected.end(), 2000, 2);
  EXPECT_EQ(data_at(ds, 1), expected);
}

// An append grows the segment as a write does: doubling as often as the
// longer record needs, up to the segment's maximum, beyond which it is full
// and the record stays as it was.
TEST(DatasetWriteTest, AppendGrowsTheSegmentAsOftenAsTheRecordNeeds) {
  struct Case {
    const char* name;
    std::uint64_t segment_size;
    std::size_t first;
    std::size_t extra;
    std::uint64_t file_size;  // 0: the append is refused as full
  };
  const Case cases[] = {
      {"two doublings", 4u << 20, 100, 200u << 10, 256u << 10},
      {"up to the maximum", 256u << 10, 100, 200u << 10, 256u << 10},
      {"beyond the maximum", 128u << 10, 100, 200u << 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatasetEnv env;
    DatasetOptions o = small_options();
    o.data_segment_size = c.segment_size;
    o.initial_data_segment_size = 64u << 10;
    DatasetHandle ds = env.create(o);
    const Bytes first = testing::noise(c.first, 1);
    const Bytes extra = testing::noise(c.extra, 2);
    ASSERT_TRUE(ds.write(1, first));
    const Status appended = ds.append(1, extra);
    if (c.file_size == 0) {
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error().to_string(), "segment full (expansion needed)");
      EXPECT_EQ(data_at(ds, 1), first);
      continue;
    }
    ASSERT_TRUE(appended) << appended.error().to_string();
    Bytes expected = first;
    expected.insert(expected.end(), extra.begin(), extra.end());
    EXPECT_EQ(data_at(ds, 1), expected);
    EXPECT_EQ(std::filesystem::file_size(env.base() / "data" / segment_file_name_unsigned(0)),
              c.file_size);
    ASSERT_TRUE(ds.close());
    DatasetHandle again = env.open();
    EXPECT_EQ(data_at(again, 1), expected);
  }
}

// A disk that refuses to give a segment more room stops a write or an append
// that needs it with the system's error, not as a full segment: a full
// segment would make a write move on to a new segment file. Nothing changes,
// and once there is room the same change succeeds.
TEST(DatasetWriteTest, GrowthRefusedByTheSystemReportsTheSystemsError) {
  struct Case {
    const char* name;
    std::size_t before;  // the record at 1
    std::int64_t ts;
    std::size_t size;
    bool append;
  };
  const Case cases[] = {
      {"a write that must grow", 10, 2, 100u << 10, false},
      {"a write that must seal a block first", 60u << 10, 2, 200u << 10, false},
      {"an append that must grow", 10, 1, 100u << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatasetEnv env;
    DatasetOptions o = small_options();
    o.initial_data_segment_size = 64u << 10;
    DatasetHandle ds = env.create(o);
    const Bytes before = testing::noise(c.before, 1);
    const Bytes data = testing::noise(c.size, 2);
    ASSERT_TRUE(ds.write(1, before));
    auto change = [&] { return c.append ? ds.append(c.ts, data) : ds.write(c.ts, data); };
    {
      // Room for the 64 KiB file, not for the first doubling.
      testing::ScopedFileSizeLimit full_disk(96u << 10);
      const Status refused = change();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), ErrorKind::Io) << refused.error().to_string();
      EXPECT_EQ(refused.error().os_code(), EFBIG);
    }
    EXPECT_EQ(data_segment_count(ds), 1u);
    EXPECT_EQ(data_at(ds, 1), before);
    EXPECT_FALSE(ds.read(2).value());

    const Status done = change();
    ASSERT_TRUE(done) << done.error().to_string();
    Bytes expected = data;
    if (c.append) expected.insert(expected.begin(), before.begin(), before.end());
    EXPECT_EQ(data_at(ds, c.ts), expected);
    EXPECT_EQ(data_segment_count(ds), 1u);
    ASSERT_TRUE(ds.close());
    DatasetHandle again = env.open();
    EXPECT_EQ(data_at(again, c.ts), expected);
  }
}

TEST(DatasetWriteTest, DeleteCasesAndTheHook) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  auto empty = ds.delete_record(3);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(empty.error().message(), "no entry to delete at timestamp 3 (dataset is empty)");

  ASSERT_TRUE(ds.write(3, bytes_of("a")));
  ASSERT_TRUE(ds.write(4, bytes_of("b")));
  const IndexInfo written = env.journal->calls[0].entry;
  ASSERT_TRUE(ds.delete_record(3));
  EXPECT_EQ(env.journal->calls.back().op, "delete");
  EXPECT_EQ(env.journal->calls.back().entry, written);  // as it was before
  EXPECT_FALSE(*ds.read(3));
  EXPECT_EQ(ds.latest_timestamp(), 4);
  EXPECT_EQ(inspect_of(ds).total_invalid_record_count, 1u);

  auto twice = ds.delete_record(3);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "no real data at timestamp 3 (filler)");
}

TEST(DatasetWriteTest, JournalFailureIsReportedAfterTheChange) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  env.journal->fail_with = Error::io_message("journal full");
  auto w = ds.write(1, bytes_of("kept"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "journal full");
  env.journal->fail_with.reset();
  EXPECT_EQ(data_at(ds, 1), bytes_of("kept"));
}

// A rewrite or delete of a record whose segment is closed has to open that
// segment to count the old copy invalid. When it cannot (no descriptor
// left), the change must not be made either: a change made but reported as
// failed would reach readers and never the journal.
TEST(DatasetWriteTest, ARewriteOrDeleteThatCannotOpenTheOldSegmentChangesNothing) {
  struct Case {
    const char* name;
    std::int64_t ts;
    std::function<Status(DatasetHandle&)> change;
    const char* op;
    std::optional<Bytes> after;  // the record once the change is made
  };
  const Case cases[] = {
      {"rewrite", 1, [](DatasetHandle& d) { return d.write(1, bytes_of("new")); }, "write",
       bytes_of("new")},
      {"delete", 2, [](DatasetHandle& d) { return d.delete_record(2); }, "delete", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatasetEnv env;
    DatasetHandle ds = env.create(fixed_64k_data_segments());
    std::int64_t ts = 0;
    while (data_segment_count(ds) < 2) ASSERT_TRUE(ds.write(++ts, Bytes(1000, 1)));
    // Every segment closed, then the latest opened again by a new record:
    // the records at 1 and 2 lie in the first segment, which stays closed.
    ASSERT_TRUE(ds.close_idle());
    ASSERT_TRUE(ds.write(++ts, Bytes(1000, 1)));
    const auto record_at = [&]() -> std::optional<Bytes> {
      auto r = ds.read(c.ts).value();
      return r ? std::optional<Bytes>(r->data) : std::nullopt;
    };
    const std::size_t calls = env.journal->calls.size();
    const std::uint64_t invalid = inspect_of(ds).total_invalid_record_count;

    Status failed;
    {
      testing::ScopedNoFreeDescriptors none;
      failed = c.change(ds);
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(record_at(), Bytes(1000, 1));
    EXPECT_EQ(env.journal->calls.size(), calls);
    EXPECT_EQ(inspect_of(ds).total_invalid_record_count, invalid);

    // With a descriptor free again the same change goes through whole.
    ASSERT_TRUE(c.change(ds));
    EXPECT_EQ(record_at(), c.after);
    ASSERT_EQ(env.journal->calls.size(), calls + 1);
    EXPECT_EQ(env.journal->calls.back().op, c.op);
    EXPECT_EQ(env.journal->calls.back().entry.timestamp, c.ts);
    EXPECT_EQ(inspect_of(ds).total_invalid_record_count, invalid + 1);
  }
}

TEST(DatasetWriteTest, CorrectionRewriteAndDeleteDropTheCachedBlock) {
  struct Case {
    const char* name;
    std::function<Status(DatasetHandle&)> change;
  };
  const Case cases[] = {
      {"rewrite", [](DatasetHandle& d) { return d.write(1, bytes_of("new")); }},
      {"delete", [](DatasetHandle& d) { return d.delete_record(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatasetEnv env;
    DatasetHandle ds = env.create();
    ASSERT_TRUE(ds.write(1, testing::sealed_record()));
    ASSERT_TRUE(ds.write(2, bytes_of("b")));
    ASSERT_TRUE(ds.read(1));
    ASSERT_EQ(env.cache->entry_count(), 1u);
    ASSERT_TRUE(c.change(ds));
    EXPECT_EQ(env.cache->entry_count(), 0u);
  }
}

// A block that a write seals is left decoded in the store's cache, made of
// the copies its seal compressed ahead from, so the first read of a block
// just written decodes nothing; reads from it and, after a reopen, from the
// files give back what was written. Without a cache in use nothing enters.
TEST(DatasetWriteTest, ABlockAWriteSealsIsLeftDecodedInTheCache) {
  if (ThreadPool::process().helpers() == 0) GTEST_SKIP() << "no helpers to compress ahead";
  struct Case {
    const char* name;
    std::uint64_t cache_bytes;
    std::uint64_t identifier;
    std::size_t cached;  // blocks in the cache after the writes
  };
  // 3000 records of 212 bytes fill two 256 KiB blocks and open a third.
  const Case cases[] = {
      {"cache in use", 64u << 20, 7, 2},
      {"cache off", 0, 7, 0},
      {"dataset without an identifier", 64u << 20, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatasetEnv env;
    env.cache = std::make_shared<BlockCache>(c.cache_bytes);
    DatasetOptions options = small_options();
    options.compress_level = 6;
    DatasetHandle ds = env.create(options, c.identifier);
    std::vector<Bytes> written;
    for (std::int64_t ts = 0; ts < 3000; ++ts) {
      written.push_back(testing::noise(200, static_cast<std::uint32_t>(ts) + 1));
      ASSERT_TRUE(ds.write(ts, written.back()));
    }
    EXPECT_EQ(env.cache->entry_count(), c.cached);
    const auto expect_all = [&](DatasetHandle& d) {
      QueryCursor cursor = testing::value_or_throw(d.query(0, kMax), "query");
      for (std::int64_t ts = 0; ts < 3000; ++ts) {
        auto r = testing::value_or_throw(cursor.next_record(), "next");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->timestamp, ts);
        ASSERT_EQ(r->data, written[static_cast<std::size_t>(ts)]);
      }
      EXPECT_FALSE(testing::value_or_throw(cursor.next_record(), "next"));
    };
    expect_all(ds);
    EXPECT_EQ(env.cache->entry_count(), c.cached) << "the reads decoded nothing more";
    ASSERT_TRUE(ds.close());
    DatasetHandle reopened = env.open(false, c.identifier);
    expect_all(reopened);
  }
}

TEST(DatasetWriteTest, NewRecordsWakeTheQueueAndCallbacksRunAfterTheUnlock) {
  DatasetEnv env;
  DatasetHandle ds = env.create();
  auto notify = std::make_shared<QueueNotify>();
  ASSERT_TRUE(ds.attach_queue(std::make_shared<testing::FakeQueueInner>(), notify));
  auto slot = std::make_shared<CallbackSlot>(QueueKind::Dataset);
  ASSERT_TRUE(register_callback_slot(*notify, slot));
  std::vector<std::int64_t> seen;
  // Calling back into the dataset from a callback works: the write has
  // released the dataset mutex by then, and has not returned yet.
  ASSERT_TRUE(slot->set(make_wake_callback([&] {
    auto latest = ds.read_latest();
    ASSERT_TRUE(latest) << latest.error().to_string();
    seen.push_back((*latest)->timestamp);
  })));

  ASSERT_TRUE(ds.write(1, bytes_of("a")));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(notify->take_signal());
  EXPECT_EQ(ds.write_next(bytes_of("b")).value(), 2);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(notify->take_signal());

  // Corrections, rewrites, appends and deletes add no record: no wake-up.
  ASSERT_TRUE(ds.write(2, bytes_of("b2")));
  ASSERT_TRUE(ds.append(2, bytes_of("+")));
  ASSERT_TRUE(ds.write(1, bytes_of("a2")));
  ASSERT_TRUE(ds.delete_record(1));
  EXPECT_FALSE(notify->take_signal());
  EXPECT_EQ(seen.size(), 2u);
}

// A rollover whose new segment cannot be made leaves the full one the
// latest: the totals must still count its records once, also after more
// writes and a reopen.
TEST(DatasetWriteTest, ARolloverThatCannotMakeItsSegmentCountsNothingTwice) {
  DatasetEnv env;
  DatasetHandle ds = env.create(fixed_64k_data_segments());
  std::int64_t ts = 0;
  ASSERT_TRUE(ds.write(ts, Bytes(1000, 1)));
  std::uint64_t written = 1;
  Status failed;
  while (data_segment_count(ds) == 1) {
    ++ts;
    {
      testing::ScopedNoFreeDescriptors none;
      failed = ds.write(ts, Bytes(1000, 1));
    }
    if (!failed) break;
    ++written;
  }
  ASSERT_FALSE(failed) << "the rollover needs a new file";
  EXPECT_EQ(data_segment_count(ds), 1u);
  EXPECT_EQ(inspect_of(ds).total_record_count, written);

  // Small records still fit the old segment's tail; large ones roll over.
  ASSERT_TRUE(ds.write(++ts, bytes_of("small")));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ds.write(++ts, Bytes(1000, 2)));
  written += 101;
  EXPECT_GT(data_segment_count(ds), 1u);
  EXPECT_EQ(inspect_of(ds).total_record_count, written);
  ASSERT_TRUE(ds.close());
  DatasetHandle again = env.open();
  EXPECT_EQ(inspect_of(again).total_record_count, written);
  EXPECT_EQ(again.query_all(std::numeric_limits<std::int64_t>::min(), kMax).value().size(),
            written);
}

}  // namespace
}  // namespace kelvaran
