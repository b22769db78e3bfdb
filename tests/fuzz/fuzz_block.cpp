// A block as a data segment stores it: the codec selector in the first
// byte, then the 16-byte block header and its payload. The payload is
// decoded as the reader would and its records are walked.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "block.h"
#include "codec.h"
#include "fuzz_support.h"
#include "segment/record.h"

using namespace kelvaran;

namespace {

// Anything larger than the largest block a writer makes is not worth the
// fuzzer's memory.
constexpr std::size_t kMaxDecoded = std::size_t{8} << 20;

void walk_records(ByteSpan payload) {
  std::uint64_t slot = 0;
  while (slot <= 0xFFFF) {
    auto r = read_record_from_payload(payload, static_cast<std::uint16_t>(slot));
    auto len = read_length_from_payload(payload, static_cast<std::uint16_t>(slot),
                                        RecordBoundsText::Plain);
    if (!r) return;
    if (!len || *len != r->data.size()) __builtin_trap();
    slot += record_size_unchecked(r->data.size()) / kRecordAlign;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_log();
  if (size < 1) return 0;
  const std::uint8_t type = data[0];
  const ByteSpan block(data + 1, size - 1);
  auto header = BlockHeader::read(block, 0);
  if (!header) {
    auto raw = decompress_block(block, type, 1u << 16);
    if (raw && raw->size() > (1u << 16)) __builtin_trap();
    return 0;
  }
  const ByteSpan rest =
      block.size() >= BlockHeader::kSize ? block.subspan(BlockHeader::kSize) : ByteSpan();
  const ByteSpan payload = rest.first(std::min<std::size_t>(rest.size(), header->payload_size));
  if ((header->flags & BlockHeader::kCompressed) == 0) {
    walk_records(payload);
    return 0;
  }
  const std::size_t limit = std::min<std::size_t>(header->uncompressed_size, kMaxDecoded);
  auto raw = decompress_block(payload, type, limit);
  if (!raw) return 0;
  if (raw->size() > limit) __builtin_trap();
  walk_records(*raw);
  return 0;
}
