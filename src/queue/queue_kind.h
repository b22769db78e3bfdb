// The two kinds of queue. Their code is shared; the kind only selects the
// wording of errors ("journal " before the journal queue's messages).
#pragma once

namespace kelvaran {

enum class QueueKind { Dataset, Journal };

}  // namespace kelvaran
