#include "tests/support/LoopbackSockets.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

namespace {

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// SOCKET is unsigned, so handles are compared with -1, the converted INVALID_SOCKET, and not
// tested by sign.
SOCKET SocketOf(std::intptr_t s) {
    return static_cast<SOCKET>(s);
}

// A socket bound to a free port of 127.0.0.1, listening or not; -1 when the system refused.
std::intptr_t BoundSocket(bool listening) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(0);
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        (!listening || listen(s, 4) == 0)) {
        return static_cast<std::intptr_t>(s);
    }
    if (s != INVALID_SOCKET) {
        closesocket(s);
    }
    return -1;
}

unsigned short PortOf(std::intptr_t s) {
    sockaddr_in a{};
    int size = sizeof a;
    if (getsockname(SocketOf(s), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

void CloseIf(std::intptr_t& s) {
    if (s != -1) {
        closesocket(SocketOf(s));
        s = -1;
    }
}

// Winsock refuses socket calls until WSAStartup has succeeded; the version asked for is 2.2.
bool Started() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

}  // namespace

LoopbackSockets::LoopbackSockets() {
    // The sockets are made here and not in an initializer list because startup has to come first;
    // if it fails, neither is opened.
    if (Started()) {
        m_listener = BoundSocket(true);
        m_refusing = BoundSocket(false);
    }
}

LoopbackSockets::~LoopbackSockets() {
    CloseIf(m_near);
    CloseIf(m_far);
    CloseIf(m_listener);
    CloseIf(m_refusing);
    WSACleanup();
}

bool LoopbackSockets::StartConnect(bool refused) {
    const std::intptr_t to = refused ? m_refusing : m_listener;
    if (to == -1) {
        return false;
    }
    CloseIf(m_near);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return false;
    }
    // Stored before the calls that can fail, so the next StartConnect or the destructor closes the
    // socket either way.
    m_near = static_cast<std::intptr_t>(s);
    u_long nonBlocking = 1;
    sockaddr_in a = Loopback(PortOf(to));
    // Non-blocking mode is set before connect, which would otherwise wait for the outcome;
    // WSAEWOULDBLOCK then means the attempt is under way.
    return ioctlsocket(s, FIONBIO, &nonBlocking) == 0 &&
           (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ||
            WSAGetLastError() == WSAEWOULDBLOCK ||
            (refused && WSAGetLastError() == WSAECONNREFUSED));
}

bool LoopbackSockets::Accept() {
    CloseIf(m_far);
    const SOCKET s = accept(SocketOf(m_listener), nullptr, nullptr);
    m_far = s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
    return m_far != -1;
}

int LoopbackSockets::Near() const {
    // A SOCKET as an int, the way a library hands it out: its low 32 bits.
    return static_cast<int>(m_near);
}

bool LoopbackSockets::SendFar(const std::string& bytes) {
    return send(SocketOf(m_far), bytes.data(), static_cast<int>(bytes.size()), 0) ==
           static_cast<int>(bytes.size());
}

std::size_t LoopbackSockets::ReadNear(std::size_t atMost) {
    char buf[4096];
    const int n =
        recv(SocketOf(m_near), buf, static_cast<int>(atMost < sizeof buf ? atMost : sizeof buf), 0);
    // End of stream, an error and nothing to read yet all come back as 0.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void LoopbackSockets::CloseFar() {
    CloseIf(m_far);
}
