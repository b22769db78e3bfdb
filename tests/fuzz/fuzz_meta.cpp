// The dataset meta file: parsing a whole file image, and the round trip of
// whatever parses.
#include <cstddef>
#include <cstdint>

#include "dataset/meta.h"
#include "fuzz_support.h"

using namespace kelvaran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_log();
  const ByteSpan in(data, size);
  (void)DatasetMeta::payload_of(in);
  auto meta = DatasetMeta::parse(in);
  if (!meta) return 0;
  // What the reader accepted, the writer writes back to the same values.
  auto again = DatasetMeta::parse(meta->encode());
  if (!again || !(*again == *meta)) __builtin_trap();
  return 0;
}
