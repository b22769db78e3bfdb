#include "types/store_config.h"

#include <optional>

#include "binding/method.h"

namespace kelvaran::py {

namespace {

// The class docstring is only the constructor's text signature; its defaults
// are the ones the constructor applies (and must equal the engine's).
constexpr char kClassDoc[] =
    "StoreConfig(*, flush_interval=15, idle_timeout=1800, data_segment_size=67108864, "
    "index_segment_size=16777216, initial_data_segment_size=262144, "
    "initial_index_segment_size=16384, compress_level=6, cache_max_memory=268435456, "
    "cache_idle_timeout=1800, retention_check_hour=0, enable_background_thread=True, "
    "enable_journal=True, read_only=None)\n--\n\n";

PyResult<PyStoreConfig> construct(std::uint64_t flush_interval, std::uint64_t idle_timeout,
                                  std::uint64_t data_segment_size, std::uint64_t index_segment_size,
                                  std::uint64_t initial_data_segment_size,
                                  std::uint64_t initial_index_segment_size,
                                  std::uint8_t compress_level, std::uint64_t cache_max_memory,
                                  std::uint64_t cache_idle_timeout,
                                  std::uint8_t retention_check_hour, bool enable_background_thread,
                                  bool enable_journal, std::optional<bool> read_only) {
  StoreConfigBuilder b;
  b.flush_interval(Duration::from_seconds(flush_interval))
      .idle_timeout(Duration::from_seconds(idle_timeout))
      .data_segment_size(data_segment_size)
      .index_segment_size(index_segment_size)
      .initial_data_segment_size(initial_data_segment_size)
      .initial_index_segment_size(initial_index_segment_size)
      .compress_level(compress_level)
      .cache_max_memory(cache_max_memory)
      .cache_idle_timeout(Duration::from_seconds(cache_idle_timeout))
      .retention_check_hour(retention_check_hour)
      .enable_background_thread(enable_background_thread)
      .enable_journal(enable_journal);
  if (read_only.has_value()) b.read_only(read_only);
  return PyStoreConfig{b.build()};
}

constexpr char kDefaultDoc[] = "default($cls)\n--\n\n";
PyResult<Object> default_config(ClassArg<PyStoreConfig>) {
  return make_instance(PyStoreConfig{StoreConfigBuilder().build()});
}

std::uint64_t flush_interval(const PyStoreConfig& c) { return c.config.flush_interval.seconds; }
std::uint64_t idle_timeout(const PyStoreConfig& c) { return c.config.idle_timeout.seconds; }
std::uint64_t data_segment_size(const PyStoreConfig& c) { return c.config.data_segment_size; }
std::uint64_t index_segment_size(const PyStoreConfig& c) { return c.config.index_segment_size; }
std::uint64_t initial_data_segment_size(const PyStoreConfig& c) {
  return c.config.initial_data_segment_size;
}
std::uint64_t initial_index_segment_size(const PyStoreConfig& c) {
  return c.config.initial_index_segment_size;
}
std::uint8_t compress_level(const PyStoreConfig& c) { return c.config.compress_level; }
std::uint64_t cache_max_memory(const PyStoreConfig& c) { return c.config.cache_max_memory; }
std::uint64_t cache_idle_timeout(const PyStoreConfig& c) {
  return c.config.cache_idle_timeout.seconds;
}
std::uint8_t retention_check_hour(const PyStoreConfig& c) { return c.config.retention_check_hour; }
bool enable_background_thread(const PyStoreConfig& c) { return c.config.enable_background_thread; }
bool enable_journal(const PyStoreConfig& c) { return c.config.enable_journal; }
std::optional<bool> read_only(const PyStoreConfig& c) { return c.config.read_only; }

PyMethodDef kMethods[] = {
    method<default_config, kDefaultDoc>(),
    {},
};

PyGetSetDef kGetters[] = {
    getter<flush_interval>("flush_interval"),
    getter<idle_timeout>("idle_timeout"),
    getter<data_segment_size>("data_segment_size"),
    getter<index_segment_size>("index_segment_size"),
    getter<initial_data_segment_size>("initial_data_segment_size"),
    getter<initial_index_segment_size>("initial_index_segment_size"),
    getter<compress_level>("compress_level"),
    getter<cache_max_memory>("cache_max_memory"),
    getter<cache_idle_timeout>("cache_idle_timeout"),
    getter<retention_check_hour>("retention_check_hour"),
    getter<enable_background_thread>("enable_background_thread"),
    getter<enable_journal>("enable_journal"),
    getter<read_only>("read_only"),
    {},
};

}  // namespace

PyClass PyStoreConfig::py_class = PyClass::of<PyStoreConfig>({
    .name = "StoreConfig",
    .doc = kClassDoc,
    .methods = kMethods,
    .getters = kGetters,
    .constructor = constructor<construct, kClassDoc>(),
});

}  // namespace kelvaran::py
