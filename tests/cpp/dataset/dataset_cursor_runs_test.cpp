// A cursor walked step by step against a model of what the dataset holds,
// over runs long enough to cross index segments and data blocks: dense and
// sparse timestamps, deletes, fillers, both directions, and writes, deletes
// and new latest records between steps that the read-ahead must not hide.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/dataset_fixture.h"

namespace kelvaran {
namespace {

using testing::DatasetEnv;
using testing::noise;
using testing::small_options;
using testing::value_or_throw;

// Ahead and LengthsAhead take one step and then what the cursor serves
// ahead of it, and hand that out while the change count vouches for it, as
// the Python iterators do.
enum class Step { Record, Length, Into, Ahead, LengthsAhead };

struct Case {
  const char* name;
  bool continuous;
  std::int64_t stride;        // 1: dense timestamps
  std::int64_t delete_every;  // 0: no deletes
  std::size_t record_size;
  // Every this many steps the walk writes ahead of (and behind) itself.
  std::size_t change_every;  // 0: no writes between steps
};

constexpr Case kCases[] = {
    {"dense", false, 1, 0, 100, 0},
    {"sparse with deletes", false, 7, 5, 100, 0},
    {"continuous fillers and deletes", true, 3, 4, 100, 0},
    {"dense, large records across blocks", false, 1, 0, 3000, 0},
    {"dense, writes between steps", false, 1, 0, 100, 37},
    {"sparse with deletes, writes between steps", false, 7, 5, 100, 53},
    {"continuous, writes between steps", true, 3, 4, 100, 41},
};

// Collects one record through a sink.
struct OneRecord {
  std::optional<Record> record;
  std::uint8_t empty_target = 0;
  std::uint8_t* operator()(std::int64_t timestamp, std::size_t length) {
    record = Record{timestamp, Bytes(length, 0xEE)};
    return length == 0 ? &empty_target : record->data.data();
  }
};

std::optional<Record> expected_next(const std::map<std::int64_t, Bytes>& model,
                                    std::optional<std::int64_t> last, std::int64_t from,
                                    std::int64_t to, bool backward) {
  if (!backward) {
    auto it = last ? model.upper_bound(*last) : model.lower_bound(from);
    if (it == model.end() || it->first > to) return std::nullopt;
    return Record{it->first, it->second};
  }
  auto it = last ? model.lower_bound(*last) : model.upper_bound(to);
  if (it == model.begin()) return std::nullopt;
  --it;
  if (it->first < from) return std::nullopt;
  return Record{it->first, it->second};
}

TEST(DatasetCursorRunsTest, StepsMatchTheModel) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const Step step :
         {Step::Record, Step::Length, Step::Into, Step::Ahead, Step::LengthsAhead}) {
      SCOPED_TRACE(static_cast<int>(step));
      for (const bool backward : {false, true}) {
        SCOPED_TRACE(backward ? "backward" : "forward");
        DatasetEnv env;
        DatasetOptions o = small_options();
        o.index_continuous = c.continuous ? 1 : 0;
        DatasetHandle ds = env.create(o);
        std::map<std::int64_t, Bytes> model;
        constexpr std::int64_t kCount = 1500;
        std::int64_t latest = 0;
        for (std::int64_t i = 0; i < kCount; ++i) {
          latest = 1000 + i * c.stride;
          Bytes data = noise(c.record_size, static_cast<std::uint32_t>(i) + 1);
          ASSERT_TRUE(ds.write(latest, data));
          model[latest] = data;
        }
        if (c.delete_every > 0) {
          for (std::int64_t i = 0; i < kCount; i += c.delete_every) {
            const std::int64_t ts = 1000 + i * c.stride;
            ASSERT_TRUE(ds.delete_record(ts));
            model.erase(ts);
          }
        }
        // The range leaves a few records out at each end.
        const std::int64_t from = 1000 + 3 * c.stride;
        const std::int64_t to = latest - 2 * c.stride + (c.change_every > 0 ? 100000 : 0);
        QueryCursor cursor = value_or_throw(ds.query(from, to), "query");
        if (backward) cursor.reverse();
        std::optional<std::int64_t> last;
        std::size_t steps = 0;
        std::uint32_t seed = 90000;
        std::deque<Record> held;
        std::uint64_t held_change = 0;
        std::size_t served_ahead = 0;
        while (true) {
          if (c.change_every > 0 && steps > 0 && steps % c.change_every == 0 && last) {
            // Rewrite and delete just ahead, rewrite just behind, add a
            // new latest record.
            const std::int64_t ahead = backward ? *last - 2 * c.stride : *last + 2 * c.stride;
            const std::int64_t gone = backward ? *last - 4 * c.stride : *last + 4 * c.stride;
            const std::int64_t behind = backward ? *last + c.stride : *last - c.stride;
            for (const std::int64_t ts : {ahead, behind}) {
              if (!model.contains(ts)) continue;
              Bytes data = noise(c.record_size / 2 + 1, ++seed);
              ASSERT_TRUE(ds.write(ts, data));
              model[ts] = data;
            }
            if (model.contains(gone)) {
              ASSERT_TRUE(ds.delete_record(gone));
              model.erase(gone);
            }
            latest += c.stride;
            Bytes data = noise(c.record_size, ++seed);
            ASSERT_TRUE(ds.write(latest, data));
            model[latest] = data;
          }
          const std::optional<Record> want = expected_next(model, last, from, to, backward);
          std::optional<Record> got;
          if (step == Step::Record) {
            got = value_or_throw(cursor.next_record(), "next_record");
          } else if (step == Step::Length) {
            const auto length = value_or_throw(cursor.next_length(), "next_length");
            if (length) got = Record{length->timestamp, Bytes(length->length, 0)};
          } else if (step == Step::Into) {
            OneRecord sink;
            if (value_or_throw(cursor.next_record_into(sink), "next_record_into")) {
              got = sink.record;
            }
          } else if (!held.empty() && cursor.unchanged_since(held_change)) {
            got = std::move(held.front());
            held.pop_front();
          } else {
            if (!held.empty()) cursor.resume_after(*last);
            held.clear();
            if (step == Step::Ahead) {
              OneRecord sink;
              if (value_or_throw(cursor.next_record_into(sink), "next_record_into")) {
                got = sink.record;
                std::vector<Record> ahead;
                auto into = [&](std::int64_t timestamp, std::size_t length) {
                  Record& r = ahead.emplace_back(Record{timestamp, Bytes(length, 0xEE)});
                  return length == 0 ? &sink.empty_target : r.data.data();
                };
                cursor.serve_ahead_records_into(255, 1u << 16, into, held_change);
                held.assign(ahead.begin(), ahead.end());
              }
            } else {
              const auto length = value_or_throw(cursor.next_length(), "next_length");
              if (length) {
                got = Record{length->timestamp, Bytes(length->length, 0)};
                std::vector<RecordLength> ahead;
                ahead.reserve(255);
                cursor.serve_ahead_lengths(255, ahead, held_change);
                for (const RecordLength& l : ahead) {
                  held.push_back(Record{l.timestamp, Bytes(l.length, 0)});
                }
              }
            }
            served_ahead += held.size();
          }
          ASSERT_EQ(got.has_value(), want.has_value()) << "step " << steps;
          if (!got) break;
          ASSERT_EQ(got->timestamp, want->timestamp) << "step " << steps;
          if (step == Step::Length || step == Step::LengthsAhead) {
            ASSERT_EQ(got->data.size(), want->data.size()) << "step " << steps;
          } else {
            ASSERT_EQ(got->data, want->data) << "step " << steps;
          }
          last = got->timestamp;
          ++steps;
        }
        EXPECT_TRUE(cursor.exhausted());
        EXPECT_GT(steps, 1000u);
        if (step == Step::Ahead || step == Step::LengthsAhead) {
          EXPECT_GT(served_ahead, steps / 2);
        }
      }
    }
  }
}

// A serve ahead that its sink stops part-way has served exactly the records
// before the refused one, and the steps after it give the rest from that one
// on: wherever the refusal falls in the run, in the block pinned for the step
// before it or in one the serve reaches later, either way, and whether the
// steps serve what is left of the run or walk anew after a write.
TEST(DatasetCursorRunsTest, AServeAheadItsSinkStopsLeavesTheRestToTheSteps) {
  DatasetEnv env;
  DatasetHandle ds = env.create(small_options());
  // About 87 records a block: a run of 255 crosses blocks.
  constexpr std::size_t kSize = 3000;
  std::map<std::int64_t, Bytes> model;
  for (std::int64_t i = 0; i < 1200; ++i) {
    Bytes data = noise(kSize, static_cast<std::uint32_t>(i) + 1);
    ASSERT_TRUE(ds.write(i, data));
    model[i] = data;
  }
  for (const bool backward : {false, true}) {
    std::vector<Record> want;
    for (const auto& [ts, data] : model) want.push_back(Record{ts, data});
    if (backward) std::reverse(want.begin(), want.end());
    // Steps taken before the serve: the first run of 256 is then in hand,
    // partly served by the steps.
    for (const std::size_t before : {520u, 540u, 600u}) {
      for (const std::size_t refuse_at : {0u, 1u, 40u, 86u, 87u, 88u, 200u}) {
        SCOPED_TRACE(::testing::Message() << (backward ? "backward" : "forward") << " after "
                                          << before << " refusing " << refuse_at);
        QueryCursor cursor = value_or_throw(ds.query(0, 1199), "query");
        if (backward) cursor.reverse();
        std::vector<Record> got;
        const auto step = [&] {
          OneRecord sink;
          if (!value_or_throw(cursor.next_record_into(sink), "next_record_into")) return false;
          got.push_back(*sink.record);
          return true;
        };
        for (std::size_t i = 0; i < before; ++i) ASSERT_TRUE(step());
        std::size_t offered = 0;
        std::uint8_t empty_target = 0;
        auto into = [&](std::int64_t timestamp, std::size_t length) -> std::uint8_t* {
          if (offered++ == refuse_at) return nullptr;
          Record& r = got.emplace_back(Record{timestamp, Bytes(length, 0xEE)});
          return length == 0 ? &empty_target : r.data.data();
        };
        std::uint64_t change = 0;
        const std::size_t served = cursor.serve_ahead_records_into(255, 1u << 30, into, change);
        ASSERT_EQ(got.size(), before + served);
        EXPECT_LE(served, refuse_at);
        // A write moves the change count: the steps walk on from the
        // bounds the serve left, not from what it read ahead.
        if (refuse_at % 2 == 1) {
          ASSERT_TRUE(ds.write(got.front().timestamp, got.front().data));
        }
        while (step()) {
        }
        EXPECT_TRUE(cursor.exhausted());
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(got[i].timestamp, want[i].timestamp) << i;
          ASSERT_EQ(got[i].data, want[i].data) << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvaran
