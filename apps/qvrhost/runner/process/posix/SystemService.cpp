#include "process/SystemService.h"

// systemd runs the runner as it is and is told through NOTIFY_SOCKET (ServiceNotifier): no
// option of the command line is a service's.
namespace qvr::runner {

bool RunServiceOption(const std::vector<std::string>& /*args*/, const ConsoleRun& /*run*/,
                      int& /*status*/) {
    return false;
}

std::string ServiceRunnerLogFile() {
    return {};
}

// The journal takes the runner's stderr with each line's priority.
void TellServiceLog(ServiceLogLevel /*level*/, const std::string& /*utf8*/) {}

}  // namespace qvr::runner
