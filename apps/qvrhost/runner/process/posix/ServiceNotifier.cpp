/*
 * Sends state messages to the service manager as datagrams on a Unix socket. The constructor
 * decides whether the notifier is active; if not, m_fd stays -1 and the other calls do nothing.
 * Ready starts the watchdog's clock, and KeepAlive compares the time passed in with the last ping.
 */
#include "process/ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qvr::runner {

namespace {
std::string TakeEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // The text is copied before unsetenv, after which the pointer from getenv may no longer be
    // valid. A variable that is not set gives an empty string.
    std::string text = value ? value : "";
    unsetenv(name);
    return text;
}

// A whole positive decimal number, else 0.
long long ReadCount(const std::string& text) {
    // Signs, spaces and units are refused here, since strtoll would accept some of them; a number
    // too large sets errno and also gives 0.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return errno == 0 ? v : 0;
}
}  // namespace

ServiceNotifier ServiceNotifier::FromEnvironment() {
    const std::string socketPath = TakeEnvironment("NOTIFY_SOCKET");
    long long usec = ReadCount(TakeEnvironment("WATCHDOG_USEC"));
    const std::string pid = TakeEnvironment("WATCHDOG_PID");
    if (!pid.empty() && ReadCount(pid) != static_cast<long long>(getpid())) {
        usec = 0;  // meant for another process
    }
    return ServiceNotifier(socketPath, usec);
}

ServiceNotifier::ServiceNotifier(const std::string& socketPath, long long watchdogUsec) {
    const bool abstract = !socketPath.empty() && socketPath[0] == '@';
    const bool absolute = !socketPath.empty() && socketPath[0] == '/';
    if ((!abstract && !absolute) || socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        return;
    }
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        return;
    }
    m_address = socketPath;
    if (abstract) {
        // The zero byte takes the place of the "@", so "@x" stays two bytes long.
        m_address[0] = '\0';
    }
    if (watchdogUsec > 0) {
        // Pinging at half the time-out leaves room for a late pass: 30000000 microseconds give a
        // ping every 15 seconds.
        m_pingInterval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::microseconds(watchdogUsec / 2));
    }
}

ServiceNotifier::~ServiceNotifier() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : m_fd(other.m_fd),
      m_address(std::move(other.m_address)),
      m_pingInterval(other.m_pingInterval),
      m_lastPing(other.m_lastPing) {
    // The descriptor has one owner; otherwise the destructor of the moved-from object would close
    // it.
    other.m_fd = -1;
}

bool ServiceNotifier::Send(const std::string& message) {
    if (m_fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, m_address.data(), m_address.size());
    // An abstract name is exactly its bytes; a path ends at its terminating zero.
    const bool abstract = m_address[0] == '\0';
    // "/run/n" counts 7 bytes with its zero, while "@n" counts 2: one more would name a different
    // abstract socket.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_address.size() +
                                               (abstract ? 0 : 1));
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a possible SIGPIPE into an error return; a call that a signal
        // interrupts is made again.
        n = sendto(m_fd, message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), length);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size());
}

void ServiceNotifier::Ready(const std::string& status) {
    Send("READY=1\nSTATUS=" + status + "\nMAINPID=" + std::to_string(getpid()));
    m_lastPing = Clock::now();
}

void ServiceNotifier::Stopping() {
    Send("STOPPING=1\nSTATUS=stopping");
}

void ServiceNotifier::KeepAlive(Clock::time_point now) {
    if (m_fd < 0 || m_pingInterval == Clock::duration::zero() ||
        now - m_lastPing < m_pingInterval) {
        return;
    }
    Send("WATCHDOG=1");
    // Set even if the send failed, so the next try comes one interval later.
    m_lastPing = now;
}

}  // namespace qvr::runner
