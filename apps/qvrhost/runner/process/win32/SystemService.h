// What only Windows adds to the runner as a service (process/SystemService.h): the runner
// tells the Service Control Manager where it is. Outside a service the reports do nothing.
#pragma once

namespace qvr::runner {

// SERVICE_RUNNING once every channel has started.
void ReportServiceRunning();
// SERVICE_STOP_PENDING once the runner stops them.
void ReportServiceStopping();

}  // namespace qvr::runner
