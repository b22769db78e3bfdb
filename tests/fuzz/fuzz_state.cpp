// The dataset state file: an arbitrary file image opened read-only and
// writable, then changed and read back.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"

using namespace kelvaran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_log();
  const ByteSpan in(data, size);
  (void)DatasetStateFile::decode_image(in, false);
  (void)DatasetStateFile::decode_image(in, true);

  const Path dir = fuzz::scratch_dir() / "dataset";
  std::filesystem::create_directories(dir);
  const Path path = dir / DatasetStateFile::kFileName;
  fuzz::put_file(path, data, size);

  auto read_only = fuzz::open_state(dir, false);
  auto state = fuzz::open_state(dir, true);
  if (!state) return 0;
  // A file the read-only open accepts is taken as it is by the writable one.
  if (read_only && !(read_only->values() == state->values())) __builtin_trap();
  const std::int64_t floor = size > 0 ? static_cast<std::int8_t>(data[0]) : 0;
  auto raised = state->advance_retention_floor(floor);
  if (!raised) __builtin_trap();
  (void)state->increment_invalid_record_count();
  const DatasetStateFile::Values kept = state->values();
  if (!state->close()) __builtin_trap();
  auto back = fuzz::open_state(dir, false);
  if (!back || !(back->values() == kept)) __builtin_trap();
  return 0;
}
