// The wake as a manual-reset event object: signalled from Raise until Clear.
#include "host/WakeSignal.h"

#include <windows.h>

WakeSignal::~WakeSignal() {
    const std::intptr_t event = m_waitable.load();
    if (event != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(event));
    }
}

std::intptr_t WakeSignal::Waitable() {
    std::intptr_t event = m_waitable.load();
    if (event != -1) {
        return event;
    }
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!made) {
        return -1;
    }
    // Two threads may make one at once: the first stored wins, the other closes its own.
    const auto value = reinterpret_cast<std::intptr_t>(made);
    if (m_waitable.compare_exchange_strong(event, value)) {
        return value;
    }
    CloseHandle(made);
    return event;
}

void WakeSignal::Raise() {
    const std::intptr_t event = Waitable();
    if (event != -1) {
        SetEvent(reinterpret_cast<HANDLE>(event));
    }
}

void WakeSignal::Clear() {
    const std::intptr_t event = m_waitable.load();
    if (event != -1) {
        ResetEvent(reinterpret_cast<HANDLE>(event));
    }
}
