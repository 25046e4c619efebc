#include "control/ControlPlace.h"

// The Windows build has its own default and reads no environment for it: variables that
// steer a Linux runner (RUNTIME_DIRECTORY, XDG_RUNTIME_DIR) may be set here too, by Wine or a
// shell, and mean nothing to a pipe.
#include "control/ControlPipe.h"
#include "control/ControlServer.h"

namespace qvr::runner {

std::string ControlPlace(const std::string& fromCommandLine, const ControlSection& config) {
    if (!fromCommandLine.empty()) {
        return fromCommandLine;
    }
    if (!config.pipe.empty()) {
        return config.pipe;
    }
    return kDefaultControlPipe;
}

Result<> CheckControlPlace(const std::string& place) {
    std::string reason;
    if (!CheckControlPipeName(place, reason)) {
        return Failure{reason};
    }
    return {};
}

const char* ControlPlaceKey() {
    return "pipe";
}

const char* ControlChannelNoun() {
    return "control pipe";
}

}  // namespace qvr::runner
