#include "channel/rules/DirectReadiness.h"

namespace qvr::channel {
namespace {

DateTime SecondsAfter(DateTime t, std::int32_t secs) {
    return t + TimeSpan(secs);
}

}  // namespace

DirectVerdict DecideDirect(const PendingCommandView& command, const RtuContactView& rtu,
                           DateTime now, const DirectTimings& timings) {
    if (!IsCommandEligible(command, rtu.busy, now)) {
        return DirectVerdict::PassOver;
    }
    // The sleep test comes first and includes equality.
    if (SecondsAfter(rtu.lastContact, timings.sleepSecs) <= now) {
        return DirectVerdict::WakeUp;
    }
    return JudgeReadiness(rtu, now, timings);
}

DirectVerdict JudgeReadiness(const RtuContactView& rtu, DateTime now,
                             const DirectTimings& timings) {
    if (rtu.awake) {
        // ACTIVE is the least time since the contact: wait only while strictly short of it.
        return SecondsAfter(rtu.lastContact, timings.activeSecs) > now ? DirectVerdict::Wait
                                                                       : DirectVerdict::Send;
    }
    // CMD is the most time since the contact: wait once strictly past it.
    return now > SecondsAfter(rtu.lastContact, timings.cmdSecs) ? DirectVerdict::Wait
                                                                : DirectVerdict::Send;
}

}  // namespace qvr::channel
