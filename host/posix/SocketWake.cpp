// The socket wait's wake on Linux: the eventfd of WakeSignal, which poll takes as it is.
#include "host/SocketWake.h"

#include "host/posix/EventFdWake.h"

SocketWake::~SocketWake() {
    CloseEventFd(m_waitable);
}

std::intptr_t SocketWake::Waitable() {
    return EventFdWaitable(m_waitable);
}

void SocketWake::Raise() {
    RaiseEventFd(m_waitable);
}

void SocketWake::Clear() {
    ClearEventFd(m_waitable);
}
