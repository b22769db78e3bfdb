/*
 * Builds a ConsumerGroupConfig only when each argument fits the narrower field it is stored in; a
 * value that does not fit is an InvalidData error, never truncated.
 */
#include "queue/group_config.h"

#include <limits>

namespace kelvaran {

Result<ConsumerGroupConfig> ConsumerGroupConfig::create(std::uint64_t running_expired_seconds,
                                                        std::uint16_t max_retry_count) {
  if (running_expired_seconds > std::numeric_limits<std::uint16_t>::max()) {
    return fail_invalid("running_expired_seconds exceeds u16::MAX: {}", running_expired_seconds);
  }
  if (max_retry_count > std::numeric_limits<std::uint8_t>::max()) {
    return fail_invalid("max_retry_count exceeds u8::MAX: {}", max_retry_count);
  }
  // Both casts are lossless because the checks above bound the values; for example, 65535 stays
  // 65535.
  return ConsumerGroupConfig{static_cast<std::uint16_t>(running_expired_seconds),
                             static_cast<std::uint8_t>(max_retry_count)};
}

}  // namespace kelvaran
