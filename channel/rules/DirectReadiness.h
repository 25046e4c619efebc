// Direct mode: when a due command may go out to an RTU that may be asleep.
//
// An RTU whose last contact lies SLEEP seconds or more back is woken with the wake-up
// stream first. After a wake-up a command waits until ACTIVE seconds after the contact;
// without one it goes out only while the contact is no more than CMD seconds old.
#pragma once

#include <cstdint>

#include "channel/rules/CommandEligibility.h"
#include "host/DateTime.h"

namespace qvr::channel {

struct DirectTimings {
    std::int32_t sleepSecs = 15;  // m_nSleepSecs
    std::int32_t activeSecs = 5;  // m_nActiveSecs
    std::int32_t cmdSecs = 3;     // m_nCmdSecs
};

// What the pass reads of the RTU's shared state.
struct RtuContactView {
    DateTime lastContact;  // m_tmLastContact
    bool awake = false;    // m_bAwake
    bool busy = false;     // m_bBusy
};

enum class DirectVerdict {
    PassOver,  // not eligible in this pass: nothing at all happens for it
    WakeUp,    // send the wake-up stream, then judge the command with JudgeReadiness
    Wait,      // eligible, but the RTU is not ready for it yet
    Send,      // hand it to the transmission
};

// The whole decision for one command at now.
DirectVerdict DecideDirect(const PendingCommandView& command, const RtuContactView& rtu,
                           DateTime now, const DirectTimings& timings);

// Wait or Send for an RTU that needs no wake-up now (or has just been woken, with the
// contact moved to now and the awake flag set). Never WakeUp: after a wake-up the command
// is judged once, even where SLEEP is 0 or less.
DirectVerdict JudgeReadiness(const RtuContactView& rtu, DateTime now, const DirectTimings& timings);

}  // namespace qvr::channel
