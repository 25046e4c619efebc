/*
 * Blocks the runner's signals in the constructing thread for as long as the object lives. Threads
 * started meanwhile inherit that mask and keep it after the object is gone.
 */
#include "core/RunnerSignalsBlocked.h"

#include <pthread.h>
#include <signal.h>

#include "core/posix/RunnerSignalList.h"

namespace qvr::runner {

namespace {
sigset_t RunnerSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kRunnerSignals) {
        sigaddset(&set, sig);
    }
    return set;
}
}  // namespace

RunnerSignalsBlocked::RunnerSignalsBlocked() {
    const sigset_t set = RunnerSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Unblocks the set whatever the mask was before, so an inner object in the same thread would end
// the blocking of an outer one.
RunnerSignalsBlocked::~RunnerSignalsBlocked() {
    const sigset_t set = RunnerSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace qvr::runner
