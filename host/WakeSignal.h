// A wake-up that any thread can raise for a loop that waits: the channel loops between two
// steps (beside their port, PortWait.h), the control server beside its clients and the broker
// bridge beside its client's socket. It is a waitable of the system (an eventfd on Linux, which
// poll takes beside ports and sockets; a manual-reset event object on Windows, which
// WaitForMultipleObjects takes beside a port's, a socket's or a pipe's connect event), so that
// a waiting loop costs nothing until it is raised. It is made at first use, by whichever thread
// needs it first. Each system defines it in its own directory.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvrBaseApi.h"

class QVRBASE_API WakeSignal {
public:
    WakeSignal() = default;
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Raises the wake; it stays raised until cleared, so a raise while nobody waits ends the
    // next wait at once. Any thread.
    void Raise();
    // Takes back a raised wake (the waiting thread, once its wait ended).
    void Clear();
    // What the system's wait takes (a descriptor, or a HANDLE); -1 when the system gives none
    // (errno, or GetLastError, says why).
    std::intptr_t Waitable();

private:
    std::atomic<std::intptr_t> m_waitable{-1};
};
