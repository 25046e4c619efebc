#include "host/PortWait.h"

#include <poll.h>

#include <chrono>
#include <thread>

namespace {

pollfd PollEntry(std::intptr_t waitable) {
    return pollfd{static_cast<int>(waitable), POLLIN, 0};
}

}  // namespace

WaitEnd WaitForInputOrWake(std::intptr_t portWaitable, std::intptr_t wakeWaitable, int timeoutMs) {
    if (portWaitable < 0 && wakeWaitable < 0) {
        if (timeoutMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        }
        return WaitEnd::TimeUp;
    }
    if (timeoutMs < 0) {
        timeoutMs = -1;  // poll's own "no limit"
    }
    // A descriptor of -1 in the set is skipped by poll itself.
    pollfd fds[2] = {PollEntry(wakeWaitable), PollEntry(portWaitable)};
    if (::poll(fds, 2, timeoutMs) <= 0) {
        return WaitEnd::TimeUp;
    }
    return fds[0].revents != 0 ? WaitEnd::Woken : WaitEnd::Input;
}

bool WaitForAnyInput(const std::vector<std::intptr_t>& waitables, int timeoutMs) {
    std::vector<pollfd> fds;
    for (std::intptr_t w : waitables) {
        fds.push_back(PollEntry(w));
    }
    // EINTR (a signal) ends the wait early; the caller looks at what the signal asked for.
    return ::poll(fds.data(), fds.size(), timeoutMs < 0 ? 0 : timeoutMs) > 0;
}
