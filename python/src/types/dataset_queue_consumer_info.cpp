/*
 * Exposes a consumer group's name and its two configuration fields as read-only attributes. Each
 * configuration getter reads through the config member to the named field.
 */
#include "types/dataset_queue_consumer_info.h"

#include "binding/method.h"

namespace kelvaran::py {

namespace {

using Info = PyDatasetQueueConsumerInfo;

// Every docstring here is empty text.
PyGetSetDef kGetters[] = {
    getter<&Info::group_name>("group_name", ""),
    getter<&Info::config, &ConsumerGroupConfig::running_expired_seconds>("running_expired_seconds",
                                                                         ""),
    getter<&Info::config, &ConsumerGroupConfig::max_retry_count>("max_retry_count", ""),
    {},
};

}  // namespace

PyClass PyDatasetQueueConsumerInfo::py_class = PyClass::of<PyDatasetQueueConsumerInfo>({
    .name = "DatasetQueueConsumerInfo",
    .doc = "Public configuration for a dataset queue consumer group.",
    .getters = kGetters,
});

}  // namespace kelvaran::py
