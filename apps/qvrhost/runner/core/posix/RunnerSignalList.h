// The signals the runner acts on, one list for the handlers that take them on the main thread
// and for the mask that keeps them from every other thread.
#pragma once

#include <signal.h>

namespace qvr::runner {

// SIGINT and SIGTERM: stop; SIGUSR1: the status table; SIGHUP: read the configuration again;
// SIGUSR2: reopen the log files.
constexpr int kRunnerSignals[] = {SIGINT, SIGTERM, SIGUSR1, SIGHUP, SIGUSR2};

}  // namespace qvr::runner
