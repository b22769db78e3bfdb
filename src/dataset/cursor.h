// The lazy range reader behind the query iterators. Each step locks the
// dataset, finds the next index entry in the current direction, unlocks,
// and reads that entry's record or length under a second short lock, so
// writers run between steps. A cursor is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dataset/dataset.h"
#include "index/index.h"
#include "record_location.h"
#include "util/error.h"

namespace kelvaran {

class QueryCursor {
 public:
  QueryCursor(QueryCursor&&) noexcept = default;
  QueryCursor& operator=(QueryCursor&&) noexcept = default;

  Result<std::optional<Record>> next_record();
  Result<std::optional<RecordLength>> next_length();

  // Passes over `count` more real records at the end being read (the back
  // when reversed), saturating; takes effect at the next step.
  QueryCursor& skip(std::uint64_t count);
  // Flips the direction: the walk goes on from the other end of what is left.
  QueryCursor& reverse();

  Result<std::vector<Record>> collect_all_records() &&;
  Result<std::vector<Record>> collect_take_records(std::uint64_t count) &&;
  Result<std::vector<RecordLength>> collect_all_lengths() &&;
  Result<std::vector<RecordLength>> collect_take_lengths(std::uint64_t count) &&;

  bool exhausted() const { return exhausted_; }
  bool reversed() const { return reversed_; }

 private:
  friend class DatasetHandle;

  QueryCursor(DatasetHandle dataset, std::int64_t start, std::int64_t end);

  // The next index entry in the current direction, fillers included.
  Result<std::optional<IndexEntry>> advance();
  Status apply_skips();
  // Raises start to the current retention threshold; refuses a closed
  // dataset.
  Status clamp_to_threshold(Dataset& d);
  template <class Item, class Read>
  Result<std::optional<Item>> next_item(Read read);
  template <class Item>
  Result<std::vector<Item>> collect(std::uint64_t limit);

  DatasetHandle dataset_;
  std::optional<IndexPosition> hint_;
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  std::uint64_t front_skip_ = 0;
  std::uint64_t back_skip_ = 0;
  bool reversed_ = false;
  bool exhausted_ = false;
  WalkBlock block_;
};

}  // namespace kelvaran
