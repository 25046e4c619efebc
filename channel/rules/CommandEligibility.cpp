#include "channel/rules/CommandEligibility.h"

#include "host/Command.h"

namespace qvr::channel {

bool IsCommandEligible(const PendingCommandView& command, bool rtuBusy, DateTime now) {
    if (!IsDueAndUnsent(command, now)) {
        return false;
    }
    // An exclusive command waits until the host has cleared the RTU's busy flag.
    return !(command.exclusive && rtuBusy);
}

}  // namespace qvr::channel
