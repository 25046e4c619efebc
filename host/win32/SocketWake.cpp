// The socket wait's wake on Windows: a UDP socket bound and connected to itself on the
// loopback address. Raise sends it a byte, which makes it readable for WSAPoll; Clear reads
// what came. Windows sockets are started for it and stopped with it.
#include "host/SocketWake.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

namespace {

// A socket that wakes itself, or INVALID_SOCKET (WSAGetLastError says why); sockets are
// started, and stopped again when it fails.
SOCKET MakeSelfSocket() {
    WSADATA data;
    const int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        WSASetLastError(started);
        return INVALID_SOCKET;
    }
    const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof self;
    u_long nonBlocking = 1;
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&self), &size) == 0 &&
        connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
        ioctlsocket(s, FIONBIO, &nonBlocking) == 0) {
        return s;
    }
    const int error = WSAGetLastError();
    if (s != INVALID_SOCKET) {
        closesocket(s);
    }
    WSACleanup();
    WSASetLastError(error);
    return INVALID_SOCKET;
}

void CloseSelfSocket(SOCKET s) {
    closesocket(s);
    WSACleanup();
}

SOCKET SocketOf(std::intptr_t waitable) {
    return static_cast<SOCKET>(waitable);
}

}  // namespace

SocketWake::~SocketWake() {
    const std::intptr_t s = m_waitable.exchange(-1);
    if (s != -1) {
        CloseSelfSocket(SocketOf(s));
    }
}

std::intptr_t SocketWake::Waitable() {
    std::intptr_t s = m_waitable.load();
    if (s != -1) {
        return s;
    }
    const SOCKET made = MakeSelfSocket();
    if (made == INVALID_SOCKET) {
        return -1;
    }
    // Two threads may make one at once: the first stored wins, the other closes its own.
    const auto value = static_cast<std::intptr_t>(made);
    if (m_waitable.compare_exchange_strong(s, value)) {
        return value;
    }
    CloseSelfSocket(made);
    return s;
}

void SocketWake::Raise() {
    const std::intptr_t s = Waitable();
    if (s != -1) {
        const char byte = 1;
        // A full buffer has a wake in it already.
        send(SocketOf(s), &byte, 1, 0);
    }
}

void SocketWake::Clear() {
    const std::intptr_t s = m_waitable.load();
    if (s == -1) {
        return;
    }
    char buf[256];
    while (recv(SocketOf(s), buf, sizeof buf, 0) > 0) {
    }
}
