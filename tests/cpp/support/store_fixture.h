// A store in a temporary folder, opened with small segments and manual
// ticks unless a test asks otherwise, for the store tests.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "store/store.h"
#include "support/dataset_fixture.h"
#include "support/temp_dir.h"

namespace kelvaran::testing {

inline StoreConfigBuilder small_store_config() {
  StoreConfigBuilder b;
  b.data_segment_size(4u << 20)
      .initial_data_segment_size(64u << 10)
      .index_segment_size(4096)
      .initial_index_segment_size(4096)
      .compress_level(1)
      .enable_background_thread(false);
  return b;
}

inline std::unique_ptr<Store> open_store(const Path& dir,
                                         StoreConfigBuilder config = small_store_config()) {
  return value_or_throw(Store::open(dir, config.build()), "open store");
}

inline std::unique_ptr<Store> open_read_only(const Path& dir) {
  return open_store(dir, small_store_config().read_only(true));
}

inline std::string text_of(const Path& path) {
  const Bytes b = value_or_throw(read_file(path), "read");
  return std::string(b.begin(), b.end());
}

inline void write_text(const Path& path, std::string_view text) {
  ok_or_throw(
      write_file(path, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
      "write");
}

// Whether a separate process could take the directory lock right now: a
// child tries a writable open and reports through its exit status.
inline bool another_process_can_lock(const Path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = try_lock_data_dir(dir);
    ::_exit(lock && lock->lock ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kelvaran::testing
