// Whether a pending command may be looked at in this pass at all: the test both send passes
// make before anything else is done for it.
#pragma once

#include "host/Command.h"
#include "host/DateTime.h"

namespace qvr::channel {

// What the passes read of one pending command.
struct PendingCommandView {
    int state = 0;           // m_nState; 4 means sent
    DateTime due;            // m_tmDue
    bool exclusive = false;  // m_bExclusive non-zero
};

// Not yet sent and due (now or earlier): the first test of a pass, made before any lookup. A
// due exactly now counts. Inline, so that a pass over a long list reads only the two fields
// this looks at, not the whole view.
inline bool IsDueAndUnsent(const PendingCommandView& command, DateTime now) {
    return command.state != kCommandStateSent && command.due <= now;
}

// Due and unsent, and not an exclusive command of a busy RTU.
bool IsCommandEligible(const PendingCommandView& command, bool rtuBusy, DateTime now);

}  // namespace qvr::channel
