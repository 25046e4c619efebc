#include "process/ServiceNotifier.h"

#include "process/win32/SystemService.h"

// Windows has no NOTIFY_SOCKET: there the notifier tells the Service Control Manager, when
// the runner is a service (--service), that it runs and that it stops.
namespace qvr::runner {

ServiceNotifier ServiceNotifier::FromEnvironment() {
    return ServiceNotifier(std::string(), 0);
}

ServiceNotifier::ServiceNotifier(const std::string& /*socketPath*/, long long /*watchdogUsec*/) {}

ServiceNotifier::~ServiceNotifier() = default;

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : m_fd(other.m_fd), m_pingInterval(other.m_pingInterval), m_lastPing(other.m_lastPing) {}

bool ServiceNotifier::Send(const std::string& /*message*/) {
    return false;
}

void ServiceNotifier::Ready(const std::string& /*status*/) {
    ReportServiceRunning();
}

void ServiceNotifier::Stopping() {
    ReportServiceStopping();
}

void ServiceNotifier::KeepAlive(Clock::time_point /*now*/) {}

}  // namespace qvr::runner
