// How the index reports the dataset's timestamp range to whoever keeps it
// (the dataset state file).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "util/error.h"

namespace kelvaran {

// How the index reports the dataset's timestamp range; nullopt: no entries.
class IndexRangeObserver {
 public:
  virtual ~IndexRangeObserver() = default;
  virtual Status set_timestamp_range(
      std::optional<std::pair<std::int64_t, std::int64_t>> range) = 0;
};

}  // namespace kelvaran
