// The control channel's place on this system: a socket on POSIX systems, a named pipe on
// Windows.
#pragma once

#include <string>

#include "config/RunnerConfig.h"
#include "core/Result.h"

namespace qvr::runner {

// Where the control channel is: --control, else the configuration's, else this system's
// default (see the README); "" for none.
std::string ControlPlace(const std::string& fromCommandLine, const ControlSection& config);
// Whether this system can serve at that place at all; the reason when it cannot.
Result<> CheckControlPlace(const std::string& place);
// The key of [control] that names the place on this system ("socket", "pipe").
const char* ControlPlaceKey();
// What the channel is called in the runner's messages ("control socket", "control pipe").
const char* ControlChannelNoun();

}  // namespace qvr::runner
