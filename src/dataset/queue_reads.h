// What the dataset queue reads of its dataset in one delivery: the record at
// a timestamp, the retention threshold, where the next record after a
// timestamp lies and the record found there, and the flush request a
// changed group puts on the store's dirty-item queue. DatasetHandle::
// with_queue_reads lends one for the span of one call, with the dataset's
// mutex held; it is not valid after that call returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "index/index.h"
#include "record_location.h"
#include "util/error.h"

namespace kelvaran {

class Dataset;

class DatasetQueueReads {
 public:
  DatasetQueueReads(const DatasetQueueReads&) = delete;
  DatasetQueueReads& operator=(const DatasetQueueReads&) = delete;

  Result<std::optional<Record>> read(std::int64_t timestamp);
  Result<std::optional<std::int64_t>> retention_threshold_now();
  // The first entry above `after` that holds a record (not a deleted or
  // filler entry), at or above `threshold` when there is one. `resume`, the
  // position of the entry at `after` when the caller knows it, lets the
  // search start beside it instead of in the index: an entry keeps its
  // position for as long as its segment exists.
  Result<std::optional<IndexHit>> next_existing_after(std::int64_t after,
                                                      std::optional<std::int64_t> threshold,
                                                      std::optional<IndexPosition> resume);
  // The record of an entry next_existing_after returned.
  Result<Record> read_entry(const IndexEntry& entry);
  // Queues a consumer-group flush request for the dataset on the store's
  // dirty-item queue (none for a read-only store).
  void mark_queue_group_dirty(const std::string& group);

 private:
  friend class DatasetHandle;

  explicit DatasetQueueReads(Dataset& dataset) : dataset_(dataset) {}

  Dataset& dataset_;
};

}  // namespace kelvaran
