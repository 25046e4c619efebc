// The broker bridge's wait on POSIX: poll() on the client's socket and on the wake's eventfd.
#include "broker/BridgeSystem.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "broker/BrokerBridge.h"

namespace qvr::runner {

Result<> MakeBridgeWake(WakeSignal& wake) {
    if (wake.Waitable() < 0) {
        return Failure{"broker bridge: cannot make its wake: " + std::string(std::strerror(errno))};
    }
    return {};
}

// A negative socket leaves poll with the wake alone, so the result is then false whatever ended
// the wait. A negative timeoutMs waits without limit.
bool WaitForBridge(WakeSignal& wake, int socket, bool wantWrite, int timeoutMs) {
    pollfd fds[2] = {{static_cast<int>(wake.Waitable()), POLLIN, 0}, {socket, 0, 0}};
    nfds_t count = 1;
    if (socket >= 0) {
        fds[1].events = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
        count = 2;
    }
    const int ready = poll(fds, count, timeoutMs);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        wake.Clear();
    }
    // Any returned event counts, as poll also reports POLLERR and POLLHUP unasked. A failed poll,
    // such as one a signal interrupts, gives false.
    return count == 2 && ready > 0 && fds[1].revents != 0;
}

bool WaitSocketWritable(int socket, int timeoutMs, bool& ready) {
    ready = false;
    pollfd fd{socket, POLLOUT, 0};
    // poll skips a negative descriptor and would merely time out, so it is refused here.
    if (fd.fd < 0 || poll(&fd, 1, timeoutMs) < 0) {
        return false;
    }
    ready = fd.revents != 0;
    return true;
}

std::string SocketErrorText(int err) {
    return std::strerror(err);
}

Result<> SystemAuthoritiesUsable() {
    return {};
}

std::string LocalHostName() {
    char name[256] = {};
    // The last byte stays zero, so a name cut short is still terminated.
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

}  // namespace qvr::runner
