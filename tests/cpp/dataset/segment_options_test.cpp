/*
 * Checks that turning a dataset's stored metadata into segment options puts each value where it
 * belongs. Data sizes go to the data-segment options, index sizes go to the index options, and
 * both take the same compression level and type.
 */
#include "dataset/segment_options.h"

#include <gtest/gtest.h>

namespace kelvaran {
namespace {

// Every size differs, so a value landing in the wrong slot shows.
DatasetMeta distinct_meta() {
  DatasetMeta m;
  m.data_segment_size = 1 << 20;
  m.index_segment_size = 1 << 16;
  m.initial_data_segment_size = 1 << 18;
  m.initial_index_segment_size = 1 << 14;
  m.compress_level = 7;
  m.compress_type = 1;
  m.index_continuous = 1;
  return m;
}

TEST(SegmentOptions, EachMetaValueReachesItsOwnSlot) {
  const DatasetMeta m = distinct_meta();
  const DataSegmentOptions data = data_segment_options(m);
  EXPECT_EQ(data.segment_size, 1u << 20);
  EXPECT_EQ(data.initial_size, 1u << 18);
  EXPECT_EQ(data.compress_level, 7);
  EXPECT_EQ(data.compress_type, CompressType::Deflate);

  const IndexOptions index = index_options(m);
  EXPECT_EQ(index.segments.segment_size, 1u << 16);
  EXPECT_EQ(index.segments.initial_size, 1u << 14);
  EXPECT_EQ(index.segments.compress_level, 7);
  EXPECT_EQ(index.segments.compress_type, CompressType::Deflate);
  EXPECT_TRUE(index.continuous);

  // Flipping two fields shows how they map: compress_type 1 gives Deflate and 0 gives Zstd, while
  // index_continuous is read as a flag, 1 true and 0 false.
  DatasetMeta sparse = m;
  sparse.index_continuous = 0;
  sparse.compress_type = 0;
  EXPECT_FALSE(index_options(sparse).continuous);
  EXPECT_EQ(data_segment_options(sparse).compress_type, CompressType::Zstd);
}

}  // namespace
}  // namespace kelvaran
