// qvrhost.exe --install-service and --uninstall-service: the service "qvrhost" in the Service
// Control Manager, its data directory and the Event Log source. Both need administrator
// rights and say so plainly without them. They return the program's exit status.
#pragma once

#include <string>

namespace qvr::runner {

// config: the configuration the service runs (empty: %ProgramData%\qvrhost\qvrhost.toml).
// Over a service already installed, its configuration is brought up to date (an upgrade).
int InstallService(const std::string& config);
// Stops the service when it runs, then removes it and its Event Log source; the data
// directory stays.
int UninstallService();

}  // namespace qvr::runner
