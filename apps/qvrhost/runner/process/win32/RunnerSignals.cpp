// On Windows the stop requests are console events: Ctrl+C, Ctrl+Break and closing the console
// window (also logging off and shutting down). The system calls the handler on a thread of
// its own; it only sets the flag, the main loop acts on it.
#include "process/RunnerSignals.h"

#include <windows.h>

#include <atomic>

#include "process/win32/RunnerSignals.h"

namespace qvr::runner {

namespace {

std::atomic<bool> g_stop{false};
// PARAMCHANGE of the Service Control Manager: the log files reopened.
std::atomic<bool> g_reopen{false};
// How long a closing console is held open for the clean stop (the system ends the process
// after about five seconds all the same).
constexpr DWORD kCloseGraceMs = 4500;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_stop = true;
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Returning ends the process at once: give the main loop the time to stop the
            // channels. The process ends when the main thread returns.
            g_stop = true;
            Sleep(kCloseGraceMs);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void InstallRunnerSignals() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // The logs are UTF-8; so is what the console shows.
    SetConsoleOutputCP(CP_UTF8);
}

bool StopSignalled() {
    return g_stop.load();
}

// Windows has no status signal; the status table is printed at exit.
bool TakeStatusRequest() {
    return false;
}

// Nor has it SIGHUP or SIGUSR2: a service's PARAMCHANGE asks for the log files reopened.
const char* TakeReopenRequest() {
    return g_reopen.exchange(false) ? "PARAMCHANGE" : nullptr;
}

// Nor a reload: the configuration stays as it was read at the start.
bool TakeReloadRequest() {
    return false;
}

void ResetRunnerSignals() {
    g_stop = false;
    g_reopen = false;
}

void RequestRunnerStop() {
    g_stop = true;
}

void RequestLogReopen() {
    g_reopen = true;
}

}  // namespace qvr::runner
