#include "process/SystemService.h"

// systemd runs the runner as it is and is told through NOTIFY_SOCKET (ServiceNotifier): no
// option of the command line is a service's.
namespace qvr::runner {

std::optional<int> RunServiceOption(const std::vector<std::string>& /*args*/,
                                    const ConsoleRun& /*run*/) {
    return std::nullopt;
}

std::string ServiceRunnerLogFile() {
    return {};
}

}  // namespace qvr::runner
