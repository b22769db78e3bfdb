// A data segment file: an arbitrary image opened, every record an
// index-free walk of its blocks can find read back three ways, the segment
// closed and re-mapped, and one record written and read back. A read-only
// open first must leave the file as it was and settle the same state in
// memory that the writable open settles on disk.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "block.h"
#include "cache.h"
#include "fuzz_support.h"
#include "header.h"
#include "segment/record.h"

using namespace kelvaran;

namespace {

constexpr int kMaxBlocks = 1024;

// Reads every record of the block at `offset`, in order, until a read fails.
void read_block_records(const DataSegment& seg, std::uint64_t offset, BlockCache& cache) {
  HotBlock hot;
  std::uint64_t slot = 0;
  while (slot <= 0xFFFF) {
    const RecordLocation at{offset, static_cast<std::uint16_t>(slot)};
    auto r = seg.read_record(1, at, &cache);
    if (!r) return;
    auto uncached = seg.read_record(1, at, nullptr);
    auto via_hot = seg.read_record_with_hot_block(1, at, &cache, hot);
    auto len = seg.read_length_with_hot_block(1, at, &cache, hot);
    if (!uncached || !via_hot || !len) __builtin_trap();
    if (*uncached != *r || *via_hot != *r || *len != r->data.size()) __builtin_trap();
    slot += record_size_unchecked(r->data.size()) / kRecordAlign;
  }
}

// Follows the blocks from the data start, each header naming the next.
void walk(const DataSegment& seg, ByteSpan image, BlockCache& cache) {
  std::uint64_t offset = 0;
  for (int i = 0; i < kMaxBlocks && offset < seg.used(); ++i) {
    auto h = BlockHeader::read(image, seg.data_start() + offset);
    if (!h) return;
    read_block_records(seg, offset, cache);
    offset += BlockHeader::kSize + h->payload_size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_log();
  const Path dir = fuzz::scratch_dir() / "data";
  std::filesystem::create_directories(dir);
  const Path path = dir / segment_file_name_unsigned(0);
  fuzz::put_file(path, data, size);
  const ByteSpan image(data, size);

  std::optional<DataSegmentState> read_only_state;
  {
    auto reader = fuzz::open_data_segment(path, /*read_only=*/true);
    if (reader) {
      BlockCache cache(1u << 20);
      walk(*reader, image, cache);
      if (auto open = reader->open_block()) read_block_records(*reader, *open, cache);
      read_only_state = reader->state();
      (void)reader->close();
    }
  }
  if (!fuzz::file_equals(path, image)) __builtin_trap();

  auto seg = fuzz::open_data_segment(path);
  if (seg.has_value() != read_only_state.has_value()) __builtin_trap();
  if (!seg) return 0;
  if (seg->state() != *read_only_state) __builtin_trap();
  BlockCache cache(1u << 20);
  walk(*seg, image, cache);
  if (auto open = seg->open_block()) read_block_records(*seg, *open, cache);

  if (!seg->close()) return 0;
  if (!seg->reopen()) return 0;
  walk(*seg, image, cache);

  // What a write reports as written must read back.
  const Bytes payload = {'f', 'u', 'z', 'z'};
  auto at = seg->write_record(42, payload, 1);
  if (!at) return 0;
  auto back = seg->read_record(2, *at, nullptr);
  if (!back || back->timestamp != 42 || back->data != payload) __builtin_trap();
  (void)seg->flush();
  return 0;
}
