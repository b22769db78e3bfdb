#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cache.h"
#include "segment/record.h"

namespace kelvaran {

// A range read's memory of the sealed block it decoded last. With the shared
// cache in use the block lives there and the slot holds it weakly; without
// it a one-block cache private to the walk keeps it alive, so that a walk
// decodes every sealed block once either way. While one call under the
// dataset's mutex reads a run of entries, the block in use is also pinned
// (held strongly, with the global offset it was found at), so that entries
// of one block cost no weak-handle upgrade; release_pin() lets go of it
// before the mutex is released. Owned by one walk; no locking.
//
// A writable dataset's walk also has the blocks after the one it entered (in
// its direction) decoded on helper threads meanwhile: `ahead`, nearest first,
// at most kDecodeAheadBlocks of them.
struct WalkBlock {
  HotBlock hot;
  std::unique_ptr<BlockCache> keeper;
  std::uint64_t pinned_offset = 0;
  DecodedBlock pinned;
  std::vector<std::shared_ptr<DecodeAhead>> ahead;
  bool backward = false;

  void release_pin() { pinned.reset(); }
};

}  // namespace kelvaran
