/*
 * Turns POSIX signals into flags that the main loop polls. One handler serves the signals in
 * kRunnerSignals, and each Take function reads and clears its own flag, so several signals between
 * two calls count as one. The stop flag stays set until ResetRunnerSignals.
 */
#include "process/RunnerSignals.h"

#include <signal.h>

#include <csignal>

#include "core/posix/RunnerSignalList.h"

namespace qvr::runner {

namespace {
// volatile sig_atomic_t is a type that a signal handler may write.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_status = 0;
volatile sig_atomic_t g_reopen = 0;
volatile sig_atomic_t g_reload = 0;

extern "C" void OnRunnerSignal(int sig) {
    if (sig == SIGUSR1) {
        g_status = 1;
    } else if (sig == SIGHUP) {
        g_reload = 1;
    } else if (sig == SIGUSR2) {
        g_reopen = 1;
    } else {
        // Whatever else kRunnerSignals lists counts as a request to stop.
        g_stop = 1;
    }
}
}  // namespace

void InstallRunnerSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnRunnerSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (const int sig : kRunnerSignals) {
        sigaction(sig, &sa, nullptr);
    }
    // A log file over the file size limit fails its write (and says so) instead of ending
    // the runner.
    std::signal(SIGXFSZ, SIG_IGN);
}

bool StopSignalled() {
    return g_stop != 0;
}

bool TakeStatusRequest() {
    if (!g_status) {
        return false;
    }
    // Cleared before the caller acts, so a signal that comes during that work is kept for the next
    // call.
    g_status = 0;
    return true;
}

const char* TakeReopenRequest() {
    if (!g_reopen) {
        return nullptr;
    }
    g_reopen = 0;
    return "SIGUSR2";
}

bool TakeReloadRequest() {
    if (!g_reload) {
        return false;
    }
    g_reload = 0;
    return true;
}

void ResetRunnerSignals() {
    g_stop = 0;
    g_status = 0;
    g_reopen = 0;
    g_reload = 0;
}

}  // namespace qvr::runner
