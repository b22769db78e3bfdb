/*
 * Copies the size and compression fields of a dataset's meta into the option structs for its data
 * segments and its index. Both share one compression level and type, and the index's continuous
 * flag is true for any nonzero meta byte.
 */
#include "dataset/segment_options.h"

namespace kelvaran {

DataSegmentOptions data_segment_options(const DatasetMeta& meta) {
  return DataSegmentOptions{.segment_size = meta.data_segment_size,
                            .initial_size = meta.initial_data_segment_size,
                            .compress_level = meta.compress_level,
                            .compress_type = static_cast<CompressType>(meta.compress_type)};
}

IndexOptions index_options(const DatasetMeta& meta) {
  return IndexOptions{
      .segments = {.segment_size = meta.index_segment_size,
                   .initial_size = meta.initial_index_segment_size,
                   .compress_level = meta.compress_level,
                   .compress_type = static_cast<CompressType>(meta.compress_type)},
      .continuous = meta.index_continuous != 0,
  };
}

}  // namespace kelvaran
