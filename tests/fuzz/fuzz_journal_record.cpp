// A journal change record: arbitrary bytes decoded; whatever decodes must
// encode again, and the encoding must decode to the same record.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "journal/record.h"

using namespace kelvaran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_log();
  auto record = JournalRecord::decode(ByteSpan(data, size));
  if (!record) return 0;
  auto encoded = JournalRecord::encode(*record);
  if (!encoded) __builtin_trap();
  auto again = JournalRecord::decode(*encoded);
  if (!again || *again != *record) __builtin_trap();
  return 0;
}
