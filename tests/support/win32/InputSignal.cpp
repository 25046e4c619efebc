/*
 * A manual-reset event is the signal: once Put sets it, it stays set through any number of waits
 * until Drain resets it.
 */
#include "tests/support/InputSignal.h"

#include <windows.h>

InputSignal::InputSignal() {
    // TRUE selects manual reset; FALSE makes the event start unset.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event) {
        m_waitable = reinterpret_cast<std::intptr_t>(event);
    }
}

InputSignal::~InputSignal() {
    if (Valid()) {
        CloseHandle(reinterpret_cast<HANDLE>(m_waitable));
    }
}

bool InputSignal::Put() {
    return Valid() && SetEvent(reinterpret_cast<HANDLE>(m_waitable));
}

void InputSignal::Drain() {
    if (Valid()) {
        ResetEvent(reinterpret_cast<HANDLE>(m_waitable));
    }
}
