// The options a dataset's segment set and index are opened with, built once
// from its meta so that no caller passes the same sizes in a different order.
#pragma once

#include "dataset/meta.h"
#include "index/index.h"
#include "segment/data.h"

namespace kelvaran {

// The meta's compress_type byte was validated when the meta was read or
// built; it is taken as the enum here.
DataSegmentOptions data_segment_options(const DatasetMeta& meta);
IndexOptions index_options(const DatasetMeta& meta);

}  // namespace kelvaran
