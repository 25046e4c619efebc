// The runner's signals. The handlers only set flags; the main loop acts on them. The threads
// the runner starts block these signals (core/RunnerSignalsBlocked.h), so they reach the main
// thread.
#pragma once

namespace qvr::runner {

// POSIX: SIGINT and SIGTERM request a stop, SIGUSR1 the status table, SIGHUP that the
// configuration be read again (and the log files reopened), SIGUSR2 that the log files alone be
// reopened. Installed without SA_RESTART, so that the main loop's wait returns when one arrives.
// Windows: Ctrl+C, Ctrl+Break and closing the console request a stop; there is no status
// request. The console is switched to UTF-8 output.
void InstallRunnerSignals();
bool StopSignalled();
// True once per SIGUSR1 received since the last call.
bool TakeStatusRequest();
// "SIGUSR2" once when the log files alone were asked to be reopened since the last call; null
// when they were not.
const char* TakeReopenRequest();
// True once when SIGHUP asked for the configuration to be read again since the last call:
// however many came meanwhile, they ask for one reading (never on Windows).
bool TakeReloadRequest();
// Clears the flags (for a second run in one process).
void ResetRunnerSignals();

}  // namespace qvr::runner
