// The broker bridge's wait on POSIX: poll() on the client's socket and on the read end of a
// wake pipe.
#include "broker/BridgeSystem.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "broker/BrokerBridge.h"

namespace qvr::runner {

struct BridgeWake::Handles {
    int read = -1;
    int write = -1;
    ~Handles() {
        for (int fd : {read, write}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

BridgeWake::BridgeWake(std::unique_ptr<Handles> handles) : m_handles(std::move(handles)) {}

BridgeWake::~BridgeWake() = default;

std::shared_ptr<BridgeWake> BridgeWake::Make(std::string& error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "broker bridge: cannot make its wake pipe: " + std::string(std::strerror(errno));
        return nullptr;
    }
    auto handles = std::make_unique<Handles>();
    handles->read = fds[0];
    handles->write = fds[1];
    return std::shared_ptr<BridgeWake>(new BridgeWake(std::move(handles)));
}

void BridgeWake::Wake() const {
    const char byte = 1;
    // A full pipe has a wake in it already.
    [[maybe_unused]] const ssize_t n = ::write(m_handles->write, &byte, 1);
}

bool BridgeWake::Wait(int socket, bool wantWrite, int timeoutMs) const {
    pollfd fds[2] = {{m_handles->read, POLLIN, 0}, {socket, 0, 0}};
    nfds_t count = 1;
    if (socket >= 0) {
        fds[1].events = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
        count = 2;
    }
    const int ready = poll(fds, count, timeoutMs);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        char buf[256];
        while (::read(m_handles->read, buf, sizeof buf) > 0) {
        }
    }
    return count == 2 && ready > 0 && fds[1].revents != 0;
}

bool WaitSocketWritable(int socket, int timeoutMs, bool& ready) {
    ready = false;
    pollfd fd{socket, POLLOUT, 0};
    if (fd.fd < 0 || poll(&fd, 1, timeoutMs) < 0) {
        return false;
    }
    ready = fd.revents != 0;
    return true;
}

std::string SocketErrorText(int err) {
    return std::strerror(err);
}

bool SystemAuthoritiesUsable(std::string& /*whyNot*/) {
    return true;
}

std::string LocalHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

}  // namespace qvr::runner
