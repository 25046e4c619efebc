// The channel's settings as its two parameter strings give them: the wake-up timings of
// direct mode from the parameter string, the dial port and dial type from the dial settings.
#pragma once

#include <cstdint>
#include <string>

struct ChannelSettings {
    std::int32_t nSleepSecs = 15;  // "SLEEP:": contact age from which an RTU gets a wake-up
    std::int32_t nActiveSecs = 5;  // "ACTIVE:": wait after a wake-up stream
    std::int32_t nCmdSecs = 3;     // "CMD:": window after a contact without wake-up
    std::int32_t nDialPort = 1;    // "DIALPORT:": relay port of the modem
    std::int32_t nDialType = 1;    // "DIALTYPE:": 0 = PSTN, any other value the other form
    std::int32_t bDialMode = 0;    // switched on by "DIALPORT:"
};

// The settings that the two strings make of start. A key that is absent leaves its value as
// it was; dial mode is never switched off. The parameter string is matched without regard to
// the case of a-z; the dial settings only in upper case.
ChannelSettings ParseChannelSettings(const ChannelSettings& start, const std::string& param,
                                     const std::string& dialSet);
