// An index segment file: an arbitrary image opened as a segment and looked
// up entry by entry, then opened through the index in both modes and
// walked forward and backward.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>

#include "fuzz_support.h"
#include "header.h"

using namespace kelvaran;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxWalk = 1u << 12;

void probe_segment(const Path& path, std::int64_t start) {
  auto seg = fuzz::open_index_segment(path, start);
  if (!seg) return;
  for (std::uint64_t pos = 0; pos < seg->count() && pos < kMaxWalk; ++pos) {
    auto e = seg->read_entry(pos);
    if (!e) continue;
    for (bool continuous : {false, true}) {
      (void)seg->find(e->timestamp, continuous);
      if (seg->lower_bound(e->timestamp, continuous) > seg->count()) __builtin_trap();
      if (seg->upper_bound(e->timestamp, continuous) > seg->count()) __builtin_trap();
    }
    (void)seg->mapped_timestamp(pos);
  }
  for (bool continuous : {false, true}) {
    if (seg->range_entries(kMin, kMax, continuous).size() > seg->count()) __builtin_trap();
  }
  (void)seg->mapped_last_timestamp();
}

// A walk hands out each entry once: more steps than entries means it
// never ends.
void walk_index(Index& index, std::uint64_t entries) {
  for (bool forward : {true, false}) {
    std::optional<IndexPosition> resume;
    for (std::uint64_t steps = 0;; ++steps) {
      auto hit = forward ? index.first_in_range(kMin, kMax, resume)
                         : index.last_in_range(kMin, kMax, resume);
      if (!hit || !*hit) break;
      if (steps > entries) __builtin_trap();
      (void)index.lookup((*hit)->entry.timestamp);
      resume = (*hit)->at;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_log();
  // The file is named for the start its header records, so the name check
  // lets the rest of the file through.
  std::int64_t start = 0;
  if (size >= kTlvStartKeyOffset + kTlvEntryHeaderLen + 8) {
    start = load_le<std::int64_t>(data + kTlvStartKeyOffset + kTlvEntryHeaderLen);
  }
  const Path dir = fuzz::scratch_dir() / "index";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  const Path path = dir / segment_file_name_signed(start);
  fuzz::put_file(path, data, size);

  (void)IndexSegment::read_last_timestamp(path);
  probe_segment(path, start);
  const std::uint64_t entries = index_capacity_for(size);
  for (bool continuous : {false, true}) {
    auto index = fuzz::open_index(dir, continuous);
    if (!index) continue;
    walk_index(*index, entries);
    (void)index->range_entries(kMin, kMax);
    (void)index->timestamp_range();
    (void)index->close_all();
  }
  return 0;
}
