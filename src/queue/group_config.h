// The settings of one consumer group. The queue keeps them for each open
// group; they are never stored in the state file.
#pragma once

#include <cstdint>

#include "util/error.h"

namespace kelvaran {

struct ConsumerGroupConfig {
  // A delivery not acknowledged within this many seconds becomes deliverable
  // again; 0: a delivery never expires while the group stays open.
  std::uint16_t running_expired_seconds = 0;
  // How many redeliveries one entry may get before it is given up; 0: no limit.
  std::uint8_t max_retry_count = 0;

  // Checks the widths: more than 65535 seconds or 255 retries is InvalidData.
  // Callers with wider values convert them to these argument types first.
  static Result<ConsumerGroupConfig> create(std::uint64_t running_expired_seconds,
                                            std::uint16_t max_retry_count);

  bool operator==(const ConsumerGroupConfig&) const = default;
};

}  // namespace kelvaran
