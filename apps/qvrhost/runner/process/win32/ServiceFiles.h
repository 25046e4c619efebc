// The service's data directory, %ProgramData%\qvrhost\: the configuration, the ledger and
// logs\, where the runner's own lines (its stderr) go in qvrhost.log beside the channels' log
// files. A service has no console to write to.
#pragma once

#include <string>

#include "core/Result.h"

namespace qvr::runner {

struct ServiceFiles {
    std::string dataDir;           // UTF-8, no trailing separator
    std::string logDir;            // dataDir\logs
    std::wstring runnerLog;        // logDir\qvrhost.log
    long long runnerLogStart = 0;  // its size when the service opened it
};

// %ProgramData%\qvrhost (C:\ProgramData\qvrhost when the variable is not set).
std::string ServiceDataDirectory();

// Makes the log directory when missing, sends stdout to NUL and stderr to the end of
// qvrhost.log.
Result<ServiceFiles> OpenServiceFiles();

}  // namespace qvr::runner
