// How a stored zstd payload is cut into frames, and how many frames the
// writer's seal makes of a block on this machine.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <optional>

#include "codec.h"
#include "util/bytes.h"
#include "util/thread_pool.h"

namespace kelvaran::testing {

// The frames of `payload` back to back, or nullopt when it is not whole
// frames.
inline std::optional<std::size_t> zstd_frame_count(ByteSpan payload) {
  std::size_t frames = 0;
  while (!payload.empty()) {
    const std::size_t n = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
    if (ZSTD_isError(n) || n == 0) return std::nullopt;
    payload = payload.subspan(n);
    ++frames;
  }
  return frames;
}

// The frames compress_sealed_block makes of a zstd block of `raw_len` bytes.
inline std::size_t expected_seal_frames(std::size_t raw_len) {
  return std::max<std::size_t>(
      1, std::min(ThreadPool::process().helpers() + 1, raw_len / kMinSealFrameBytes));
}

}  // namespace kelvaran::testing
