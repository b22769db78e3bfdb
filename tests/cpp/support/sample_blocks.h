// Block contents shared by the codec tests and the codec benchmarks, so both
// judge the codecs on the same data. No test framework here: the benchmarks
// include it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>

#include "util/bytes.h"

namespace kelvaran::testing {

// What a data segment seals at once.
inline constexpr std::size_t kTypicalBlockBytes = 256 * 1024;

// Roughly what a shared block holds: small length-prefixed records with
// timestamps and text that repeats in structure but not in detail. The same
// bytes on every call.
inline Bytes typical_block(std::size_t target = kTypicalBlockBytes) {
  Bytes out;
  std::mt19937_64 rng(7);
  std::int64_t ts = 1'700'000'000'000;
  while (out.size() < target) {
    std::string data =
        fmt::format(R"({{"sensor":{},"value":{:.3f},"status":"{}"}})", rng() % 500,
                    static_cast<double>(rng() % 100000) / 7.0, (rng() % 4 == 0) ? "warn" : "ok");
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(data.size()));
    append_le<std::int64_t>(out, ts);
    ts += static_cast<std::int64_t>(rng() % 1000);
    out.insert(out.end(), data.begin(), data.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  return out;
}

}  // namespace kelvaran::testing
