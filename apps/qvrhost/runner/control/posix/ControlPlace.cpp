#include "control/ControlPlace.h"

#include <cstdlib>

#include "control/ControlPath.h"
#include "control/ControlServer.h"
#include "control/ControlSocket.h"

namespace qvr::runner {

std::string ControlPlace(const std::string& fromCommandLine, const ControlSection& config) {
    return ChooseControlPath(fromCommandLine, config.socket, std::getenv("RUNTIME_DIRECTORY"),
                             std::getenv("XDG_RUNTIME_DIR"));
}

// The socket's place is checked when it is made: its directory may come only later.
Result<> CheckControlPlace(const std::string&) {
    return {};
}

const char* ControlPlaceKey() {
    return "socket";
}

const char* ControlChannelNoun() {
    return "control socket";
}

}  // namespace qvr::runner
