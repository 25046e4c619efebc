/*
 * Turns the configured group into a number and tests the chosen place, opening nothing; a
 * failure's text names the setting to mend.
 */
#include "control/ControlSettings.h"

#include "control/ControlPlace.h"
#include "control/ControlSocket.h"
#include "core/TextCodec.h"

namespace qvr::runner {

Result<long> ControlGroupOf(const RunnerConfig& config) {
    const ControlSection& control = config.control;
    if (control.group.empty()) {
        // ControlListener::Open takes a negative group as the process's own effective group.
        return -1L;
    }
    long gid = 0;
    if (!LookUpGroup(control.group, gid)) {
        return Failure{EscapeControlBytes(config.file) + ":" + std::to_string(control.groupLine) +
                       ": control.group: no group \"" + EscapeControlBytes(control.group) +
                       "\" on this system"};
    }
    return gid;
}

Result<> CheckControlPlaceOf(const std::string& fromCommandLine, const RunnerConfig& config) {
    const std::string place = ControlPlace(fromCommandLine, config.control);
    if (place.empty()) {
        return {};
    }
    const Result<> fit = CheckControlPlace(place);
    if (fit) {
        return {};
    }
    // A place from the command line has no line in the file to point at, so the option is named
    // instead.
    if (!fromCommandLine.empty()) {
        return Failure{"qvrhost: --control " + EscapeControlBytes(place) + ": " + fit.error()};
    }
    // The line number must belong to the key the message names: socketLine for "socket", otherwise
    // pipeLine.
    const bool isSocket = std::string(ControlPlaceKey()) == "socket";
    return Failure{EscapeControlBytes(config.file) + ":" +
                   std::to_string(isSocket ? config.control.socketLine : config.control.pipeLine) +
                   ": control." + ControlPlaceKey() + ": " + fit.error()};
}

}  // namespace qvr::runner
