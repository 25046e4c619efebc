// The runner as a service of the system's service manager, where the system has one that
// starts programs through options of their own (the Windows Service Control Manager):
// --service runs under it, --install-service [--config FILE] and --uninstall-service put the
// service in place and take it away. On Linux systemd starts the runner as it is: there these
// options are none of the runner's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvr::runner {

// The console run of the program's arguments (args[0] the program): what main does without
// a service option. The service runs its own arguments through it.
using ConsoleRun = std::function<int(const std::vector<std::string>& args)>;

// When args[1] is a service option of this system, runs it and gives the exit status; none
// otherwise (the console run is main's).
std::optional<int> RunServiceOption(const std::vector<std::string>& args, const ConsoleRun& run);

// The file the runner's own lines (its stderr) go to as a service, when that is a file of its
// own (qvrhost.log of the Windows service); empty otherwise (the journal, a console).
std::string ServiceRunnerLogFile();

}  // namespace qvr::runner
