// A journal segment file as the journal log finds it: an arbitrary image as
// the last segment of a log, opened (which recovers it) read-only and
// writable, every record the recovery kept read back by sequence and by
// range, then one record appended and read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "journal/log.h"

using namespace kelvaran;

namespace {

// Keeps a huge recovered count from turning one input into a long run.
constexpr std::uint64_t kMaxReads = 1u << 14;

constexpr JournalLogOptions kOptions{.max_segment_size = fuzz::kMaxSegmentFileSize,
                                     .initial_segment_size = 4096,
                                     .compress_level = 1,
                                     .compress_type = 0};

// Every sequence below the next one reads the same alone and in a range.
void read_all(JournalLog& log) {
  const std::uint64_t next = log.next_sequence();
  if (next < 1) __builtin_trap();
  const std::uint64_t last = std::min<std::uint64_t>(next - 1, kMaxReads);
  auto range = log.query(1, static_cast<std::int64_t>(last));
  if (!range) return;
  std::size_t at = 0;
  for (std::uint64_t s = 1; s <= last; ++s) {
    auto one = log.read(static_cast<std::int64_t>(s));
    if (!one) return;
    if (!one->has_value()) continue;
    if (at >= range->size() || (*range)[at] != **one) __builtin_trap();
    ++at;
  }
  if (at != range->size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_log();
  const Path logs = fuzz::scratch_dir() / "logs";
  std::error_code ec;
  std::filesystem::remove_all(logs, ec);
  std::filesystem::create_directories(logs / "data");
  fuzz::put_file(logs / "data" / JournalLog::segment_name(1), data, size);

  {
    auto ro = JournalLog::open_read_only(logs, kOptions);
    if (ro && ro->has_value()) read_all(**ro);
  }
  auto log = JournalLog::open(logs, kOptions);
  if (!log) return 0;
  read_all(*log);

  // What an append reports as written must read back under its sequence.
  const Bytes payload = {'f', 'u', 'z', 'z'};
  const std::uint64_t expected = log->next_sequence();
  auto s = log->append(payload);
  if (!s) return 0;
  if (*s != expected || log->next_sequence() != expected + 1) __builtin_trap();
  auto back = log->read(static_cast<std::int64_t>(*s));
  if (!back || !back->has_value() || (*back)->data != payload) __builtin_trap();
  (void)log->flush();
  return 0;
}
