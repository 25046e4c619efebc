/*
 * Waits on Windows handles for port input, a wake or the end of a timeout. A waitable of -1 stands
 * for an absent one in WaitForInputOrWake and takes no slot. A negative timeout means endless
 * there, but no wait at all in WaitForAnyInput.
 */
#include "host/PortWait.h"

#include <windows.h>

namespace {

DWORD TimeoutOf(int timeoutMs) {
    return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
}

}  // namespace

WaitEnd WaitForInputOrWake(std::intptr_t portWaitable, std::intptr_t wakeWaitable, int timeoutMs) {
    HANDLE handles[2];
    DWORD count = 0;
    if (wakeWaitable != -1) {
        handles[count++] = reinterpret_cast<HANDLE>(wakeWaitable);
    }
    if (portWaitable != -1) {
        handles[count++] = reinterpret_cast<HANDLE>(portWaitable);
    }
    // WaitForMultipleObjects rejects a count of zero, so the time is slept out instead; a negative
    // timeout returns at once, as nothing could end the wait.
    if (count == 0) {
        if (timeoutMs > 0) {
            Sleep(static_cast<DWORD>(timeoutMs));
        }
        return WaitEnd::TimeUp;
    }
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, TimeoutOf(timeoutMs));
    if (r >= WAIT_OBJECT_0 + count) {
        return WaitEnd::TimeUp;  // time up, or a handle the system refuses
    }
    // The lowest signalled index is reported: the wake before the port, as on POSIX.
    const bool woken = wakeWaitable != -1 && r == WAIT_OBJECT_0;
    return woken ? WaitEnd::Woken : WaitEnd::Input;
}

bool WaitForAnyInput(const std::vector<std::intptr_t>& waitables, int timeoutMs) {
    const DWORD timeout = timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs);
    if (waitables.empty()) {
        Sleep(timeout);
        return false;
    }
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    for (std::intptr_t w : waitables) {
        if (count < MAXIMUM_WAIT_OBJECTS) {
            handles[count++] = reinterpret_cast<HANDLE>(w);
        }
    }
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, timeout);
    // WAIT_TIMEOUT and WAIT_FAILED both lie above the handle indices and give false.
    return r < WAIT_OBJECT_0 + count;
}
