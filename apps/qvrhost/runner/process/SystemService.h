// The runner as a service of the system's service manager, where the system has one that
// starts programs through options of their own (the Windows Service Control Manager):
// --service runs under it, --install-service [--config FILE] and --uninstall-service put the
// service in place and take it away. On Linux systemd starts the runner as it is: there these
// options are none of the runner's.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvr::runner {

// The console run of the program's arguments (args[0] the program): what main does without
// a service option. The service runs its own arguments through it.
using ConsoleRun = std::function<int(const std::vector<std::string>& args)>;

// True when args[1] is a service option of this system; status is then the exit status.
bool RunServiceOption(const std::vector<std::string>& args, const ConsoleRun& run, int& status);

// The file the runner's own lines (its stderr) go to as a service, when that is a file of its
// own (qvrhost.log of the Windows service); empty otherwise (the journal, a console).
std::string ServiceRunnerLogFile();

// The runner's warning and error lines, also for the system's log of a service (the Windows
// Application log); nothing outside a service, or where the service's stderr is that log
// already (the journal).
enum class ServiceLogLevel { Warning, Error };
void TellServiceLog(ServiceLogLevel level, const std::string& utf8);

}  // namespace qvr::runner
