// The two kinds of queue. They share their consumer-state, wake-up and
// group-name code; the kind only selects the wording of errors.
#pragma once

namespace kelvaran {

enum class QueueKind { Dataset, Journal };

}  // namespace kelvaran
