// Between the Service Control Manager's side of the runner and its main loop. The control
// handler asks (a stop, the log files reopened); the runner tells where it is (running,
// stopping). Outside a service the reports do nothing.
#pragma once

namespace qvr::runner {

// Defined with the console events (RunnerSignals): the same flags Ctrl+C sets.
void RequestRunnerStop();
void RequestLogReopen();

// Defined with the service (SystemService): SERVICE_RUNNING once every channel has started,
// SERVICE_STOP_PENDING once the runner stops them.
void ReportServiceRunning();
void ReportServiceStopping();

}  // namespace qvr::runner
