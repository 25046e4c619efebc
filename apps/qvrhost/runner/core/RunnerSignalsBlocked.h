// The runner's signals (a stop, the status table, a reload, the log files reopened) belong to
// its main thread; the threads it starts leave them to it.
#pragma once

namespace qvr::runner {

// While alive, the calling thread blocks the runner's signals, so that threads started in
// that time leave them to the main thread. Windows has no signals to block: its console
// events arrive on a thread of the system's.
class RunnerSignalsBlocked {
public:
    RunnerSignalsBlocked();
    ~RunnerSignalsBlocked();
    RunnerSignalsBlocked(const RunnerSignalsBlocked&) = delete;
    RunnerSignalsBlocked& operator=(const RunnerSignalsBlocked&) = delete;
};

}  // namespace qvr::runner
