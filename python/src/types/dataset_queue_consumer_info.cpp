#include "types/dataset_queue_consumer_info.h"

#include <cstdint>
#include <string_view>

#include "binding/method.h"

namespace kelvaran::py {

namespace {

using Info = PyDatasetQueueConsumerInfo;

std::string_view group_name(const Info& i) { return i.group_name; }
std::uint16_t running_expired_seconds(const Info& i) { return i.config.running_expired_seconds; }
std::uint8_t max_retry_count(const Info& i) { return i.config.max_retry_count; }

PyGetSetDef kGetters[] = {
    getter<group_name>("group_name", ""),
    getter<running_expired_seconds>("running_expired_seconds", ""),
    getter<max_retry_count>("max_retry_count", ""),
    {},
};

}  // namespace

PyClass PyDatasetQueueConsumerInfo::py_class = PyClass::of<PyDatasetQueueConsumerInfo>({
    .name = "DatasetQueueConsumerInfo",
    .doc = "Public configuration for a dataset queue consumer group.",
    .getters = kGetters,
});

}  // namespace kelvaran::py
