#include "tests/support/LoopbackSockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A socket bound to a free port of 127.0.0.1, listening or not; -1 when the system refused.
int BoundSocket(bool listening) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose a free port; PortOf reads the choice back.
    sockaddr_in a = Loopback(0);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        (!listening || listen(s, 4) == 0)) {
        return s;
    }
    if (s >= 0) {
        close(s);
    }
    return -1;
}

unsigned short PortOf(std::intptr_t s) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

// Setting the caller's handle to -1 keeps a later close, such as the destructor's after CloseFar,
// from closing a reused descriptor.
void CloseIf(std::intptr_t& s) {
    if (s >= 0) {
        close(static_cast<int>(s));
        s = -1;
    }
}

}  // namespace

LoopbackSockets::LoopbackSockets()
    : m_listener(BoundSocket(true)), m_refusing(BoundSocket(false)) {}

LoopbackSockets::~LoopbackSockets() {
    CloseIf(m_near);
    CloseIf(m_far);
    CloseIf(m_listener);
    CloseIf(m_refusing);
}

bool LoopbackSockets::StartConnect(bool refused) {
    const std::intptr_t to = refused ? m_refusing : m_listener;
    if (to < 0) {
        return false;
    }
    CloseIf(m_near);
    m_near = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_near < 0) {
        return false;
    }
    sockaddr_in a = Loopback(PortOf(to));
    // A non-blocking connect may report EINPROGRESS, and a refusal may show at once; both count as
    // started.
    return connect(static_cast<int>(m_near), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ||
           errno == EINPROGRESS || (refused && errno == ECONNREFUSED);
}

bool LoopbackSockets::Accept() {
    CloseIf(m_far);
    m_far = accept(static_cast<int>(m_listener), nullptr, nullptr);
    return m_far >= 0;
}

int LoopbackSockets::Near() const {
    return static_cast<int>(m_near);
}

bool LoopbackSockets::SendFar(const std::string& bytes) {
    // With MSG_NOSIGNAL a closed peer gives an error, not a SIGPIPE that would end the process.
    return send(static_cast<int>(m_far), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::size_t LoopbackSockets::ReadNear(std::size_t atMost) {
    char buf[4096];
    const ssize_t n =
        recv(static_cast<int>(m_near), buf, atMost < sizeof buf ? atMost : sizeof buf, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void LoopbackSockets::CloseFar() {
    CloseIf(m_far);
}
