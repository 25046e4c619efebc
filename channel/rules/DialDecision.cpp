#include "channel/rules/DialDecision.h"

namespace qvr::channel {

bool IsDialActive(const RtuDialView& rtu, DateTime now, const DialTimings& timings) {
    if (!rtu.dialing) {
        return false;
    }
    const TimeSpan sinceStart = now - rtu.dialStart;
    const TimeSpan lifetime(static_cast<std::int64_t>(timings.connectSecs) + timings.linkHoldSecs);
    return sinceStart >= TimeSpan(0) && sinceStart < lifetime;
}

DialVerdict DecideDial(const PendingCommandView& command, const RtuDialView& rtu,
                       bool hasDefinition, DateTime now, const DialTimings& timings) {
    if (!IsCommandEligible(command, rtu.busy, now) || !hasDefinition) {
        return DialVerdict::PassOver;
    }
    // A contact exactly LINKHOLD seconds ago still counts as connected.
    if (now - rtu.lastContact <= TimeSpan(timings.linkHoldSecs)) {
        return DialVerdict::Send;
    }
    if (!IsDialActive(rtu, now, timings)) {
        return DialVerdict::Dial;
    }
    // A pass exactly CONNECT seconds after the start of dialling sends.
    return now - rtu.dialStart < TimeSpan(timings.connectSecs) ? DialVerdict::Wait
                                                               : DialVerdict::Send;
}

DialOutcome ClassifyDialResult(int r, DateTime lastSend, DateTime now) {
    if (r < 0) {
        return DialOutcome::NoSuchPort;
    }
    if (r == 0) {
        return DialOutcome::Started;
    }
    // Strict: an attempt exactly one minute back still waits.
    return now - TimeSpan(0, 0, 1, 0) > lastSend ? DialOutcome::GaveUp : DialOutcome::OfferAgain;
}

}  // namespace qvr::channel
