// Tells a service manager (systemd) how the runner is doing, over the datagram socket that
// NOTIFY_SOCKET names: READY=1 once every channel runs, STOPPING=1 when it stops, and
// WATCHDOG=1 from the main loop while WATCHDOG_USEC asks for it. Without NOTIFY_SOCKET it
// does nothing (and on a system without one it is never set).
#pragma once

#include <chrono>
#include <string>

namespace qvr::runner {

class ServiceNotifier {
public:
    using Clock = std::chrono::steady_clock;

    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (the watchdog is ours only when
    // it names this process, or is not set) and removes them from the environment, so that
    // programs the runner starts do not speak for it.
    static ServiceNotifier FromEnvironment();

    // socketPath: a file system path, or "@name" for the abstract namespace; empty: off.
    // watchdogUsec 0: no watchdog.
    ServiceNotifier(const std::string& socketPath, long long watchdogUsec);
    ~ServiceNotifier();
    ServiceNotifier(ServiceNotifier&& other) noexcept;
    ServiceNotifier& operator=(ServiceNotifier&&) = delete;
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    bool Active() const { return m_fd >= 0; }
    // Half the watchdog time-out: how often KeepAlive pings; zero without a watchdog.
    Clock::duration PingInterval() const { return m_pingInterval; }

    void Ready(const std::string& status);
    void Stopping();
    // Called on every pass of the main loop; pings when PingInterval has passed since the
    // last ping (or since Ready).
    void KeepAlive(Clock::time_point now);

    // One datagram; false when it could not be sent.
    bool Send(const std::string& message);

private:
    int m_fd = -1;
    std::string m_address;  // the socket's name as the system takes it (abstract: a NUL first)
    Clock::duration m_pingInterval{};
    Clock::time_point m_lastPing{};
};

}  // namespace qvr::runner
