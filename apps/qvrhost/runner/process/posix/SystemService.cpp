#include "process/SystemService.h"

// systemd runs the runner as it is and is told through NOTIFY_SOCKET (ServiceNotifier): no
// option of the command line is a service's.
namespace qvr::runner {

bool RunServiceOption(const std::vector<std::string>& /*args*/, const ConsoleRun& /*run*/,
                      int& /*status*/) {
    return false;
}

}  // namespace qvr::runner
