// The consumer-group state file: an arbitrary image decoded, and whatever
// decodes checked against the format's promises and encoded back.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "queue/state_file.h"

using namespace kelvaran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_log();
  const ByteSpan in(data, size);
  (void)queue_state_file::is_unwritten(in);
  const Result<queue_state_file::Decoded> decoded = queue_state_file::decode(in);
  if (!decoded) return 0;
  const QueueStateValues* values = &decoded->values;
  // A decoded image is one a queue can keep using: within capacity, known
  // statuses, timestamps strictly increasing above the watermark.
  if (size != queue_state_file::kFileSize) __builtin_trap();
  if (values->entries.size() > queue_state_file::kCapacity) __builtin_trap();
  std::int64_t previous = values->processed_ts;
  for (const PendingEntry& e : values->entries) {
    if (e.status != PendingEntry::kPending && e.status != PendingEntry::kAcked) __builtin_trap();
    if (e.timestamp <= previous) __builtin_trap();
    previous = e.timestamp;
  }
  const queue_state_file::Image image = queue_state_file::encode(*values);
  const Result<queue_state_file::Decoded> back = queue_state_file::decode(image);
  if (!back || back->dropped != 0 || !(back->values == *values)) __builtin_trap();
  return 0;
}
