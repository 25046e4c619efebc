// The wake as a Linux eventfd (EventFdWake.h).
#include "host/WakeSignal.h"

#include "host/posix/EventFdWake.h"

WakeSignal::~WakeSignal() {
    CloseEventFd(m_waitable);
}

std::intptr_t WakeSignal::Waitable() {
    return EventFdWaitable(m_waitable);
}

void WakeSignal::Raise() {
    RaiseEventFd(m_waitable);
}

void WakeSignal::Clear() {
    ClearEventFd(m_waitable);
}
