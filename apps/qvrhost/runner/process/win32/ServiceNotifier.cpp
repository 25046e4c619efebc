#include "process/ServiceNotifier.h"

// Windows has no NOTIFY_SOCKET: the notifier is never active there.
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

void ServiceNotifier::Ready(const std::string& /*status*/) {}

void ServiceNotifier::Stopping() {}

void ServiceNotifier::KeepAlive(Clock::time_point /*now*/) {}

}  // namespace qvr::runner
