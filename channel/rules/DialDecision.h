// Dial mode: whether a due command goes out, waits for the connection, or has its RTU
// dialled first, and what follows from the host's answer to a dial command.
#pragma once

#include <cstdint>

#include "channel/rules/CommandEligibility.h"
#include "host/DateTime.h"

namespace qvr::channel {

struct DialTimings {
    std::int32_t linkHoldSecs = 40;  // m_nLinkHoldSecs: contact this recent counts as connected
    std::int32_t connectSecs = 22;   // m_nDialConnectSecs: wait after the start of dialling
};

// What the pass reads of the RTU's shared state.
struct RtuDialView {
    DateTime lastContact;  // m_tmLastContact
    bool dialing = false;  // m_bDialing
    DateTime dialStart;    // m_tmDialStart
    bool busy = false;     // m_bBusy
};

enum class DialVerdict {
    PassOver,  // not eligible, or no RTU definition: nothing happens for it
    Send,      // connected, or the connection time is over
    Wait,      // dialling, the connection time has not run out
    Dial,      // hand the dial command to the relay port; not sent in this pass
};

DialVerdict DecideDial(const PendingCommandView& command, const RtuDialView& rtu,
                       bool hasDefinition, DateTime now, const DialTimings& timings);

// A dial that began CONNECT + LINKHOLD seconds or more ago, or that begins in the future
// (the clock was set back), is over: the RTU counts as not dialling and is dialled again.
// Without this a dial whose command never went out would let the RTU's commands go out
// hours later as if it had just been called.
bool IsDialActive(const RtuDialView& rtu, DateTime now, const DialTimings& timings);

enum class DialOutcome {
    NoSuchPort,  // r < 0: the command fails, with the log line "no such dial port"
    Started,     // r = 0: dialling begins
    GaveUp,      // r > 0 and the last attempt more than a minute back: fails, no log line
    OfferAgain,  // r > 0 within the minute: nothing changes, offered again later
};

// What the host's result r of AddRelayString means for the command.
DialOutcome ClassifyDialResult(int r, DateTime lastSend, DateTime now);

}  // namespace qvr::channel
