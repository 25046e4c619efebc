// The wake-up of a loop that waits on sockets (poll on Linux, WSAPoll on Windows): the same
// contract as WakeSignal (raised from any thread until cleared, made at first use, its
// waitable what the loop waits on), in the shape a socket wait takes. On Linux that is
// WakeSignal's own eventfd, since poll takes any descriptor; WSAPoll takes sockets only, so on
// Windows it is a UDP socket on the loopback address that is sent a byte of its own. Each
// system defines it in its own directory.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvrBaseApi.h"

class QVRBASE_API SocketWake {
public:
    SocketWake() = default;
    ~SocketWake();
    SocketWake(const SocketWake&) = delete;
    SocketWake& operator=(const SocketWake&) = delete;

    // Raises the wake; it stays raised until cleared. Any thread.
    void Raise();
    // Takes back a raised wake (the waiting thread, once its wait ended).
    void Clear();
    // What the socket wait takes (a descriptor, or a SOCKET): readable while raised; -1 when
    // the system gives none (errno, or WSAGetLastError, says why).
    std::intptr_t Waitable();

private:
    std::atomic<std::intptr_t> m_waitable{-1};
};
