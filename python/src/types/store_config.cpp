/*
 * Exposes the engine's store configuration to Python as StoreConfig. The keyword constructor feeds
 * every argument into a StoreConfigBuilder and keeps the built config, default() keeps the
 * builder's own defaults, and read-only getters read fields back out of the stored config.
 * Durations cross the boundary as whole seconds in both directions.
 */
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

// Each argument takes its default from kClassDoc; flush_interval, idle_timeout and
// cache_idle_timeout are seconds and are turned into Duration here. For example,
// StoreConfig(flush_interval=30) stores Duration::from_seconds(30), and its flush_interval getter
// gives 30 back.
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
  // With read_only=None the builder keeps its own default instead of being given a value.
  if (read_only.has_value()) b.read_only(read_only);
  return PyStoreConfig{b.build()};
}

constexpr char kDefaultDoc[] = "default($cls)\n--\n\n";
// Builds from an untouched builder, so every field takes the engine default; Store.open uses the
// same builder defaults when config is None.
PyResult<Object> default_config(ClassArg<PyStoreConfig>) {
  return make_instance(PyStoreConfig{StoreConfigBuilder().build()});
}

PyMethodDef kMethods[] = {
    method<default_config, kDefaultDoc>(),
    {},
};

// Each getter reads one field of the stored config. The three Duration fields are turned back into
// seconds by Duration::seconds, and the rest are returned as stored. The table lists getters only.
PyGetSetDef kGetters[] = {
    getter<&PyStoreConfig::config, &StoreConfig::flush_interval, &Duration::seconds>(
        "flush_interval"),
    getter<&PyStoreConfig::config, &StoreConfig::idle_timeout, &Duration::seconds>("idle_timeout"),
    getter<&PyStoreConfig::config, &StoreConfig::data_segment_size>("data_segment_size"),
    getter<&PyStoreConfig::config, &StoreConfig::index_segment_size>("index_segment_size"),
    getter<&PyStoreConfig::config, &StoreConfig::initial_data_segment_size>(
        "initial_data_segment_size"),
    getter<&PyStoreConfig::config, &StoreConfig::initial_index_segment_size>(
        "initial_index_segment_size"),
    getter<&PyStoreConfig::config, &StoreConfig::compress_level>("compress_level"),
    getter<&PyStoreConfig::config, &StoreConfig::cache_max_memory>("cache_max_memory"),
    getter<&PyStoreConfig::config, &StoreConfig::cache_idle_timeout, &Duration::seconds>(
        "cache_idle_timeout"),
    getter<&PyStoreConfig::config, &StoreConfig::retention_check_hour>("retention_check_hour"),
    getter<&PyStoreConfig::config, &StoreConfig::enable_background_thread>(
        "enable_background_thread"),
    getter<&PyStoreConfig::config, &StoreConfig::enable_journal>("enable_journal"),
    getter<&PyStoreConfig::config, &StoreConfig::read_only>("read_only"),
    {},
};

}  // namespace

// The constructor and the class share kClassDoc, whose text signature is what Python shows for
// StoreConfig.
PyClass PyStoreConfig::py_class = PyClass::of<PyStoreConfig>({
    .name = "StoreConfig",
    .doc = kClassDoc,
    .methods = kMethods,
    .getters = kGetters,
    .constructor = constructor<construct, kClassDoc>(),
});

}  // namespace kelvaran::py
