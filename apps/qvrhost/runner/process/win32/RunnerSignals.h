// What only Windows adds to the runner's signals: the Service Control Manager's controls ask
// for what the console events and their flags ask for (process/RunnerSignals.h).
#pragma once

namespace qvr::runner {

// The stop that Ctrl+C asks for.
void RequestRunnerStop();
// The log files reopened (PARAMCHANGE).
void RequestLogReopen();

}  // namespace qvr::runner
