#include "PortWait.h"

#include <poll.h>

#include <chrono>
#include <thread>

WaitEnd WaitForInputOrWake(int portDescriptor, int wakeDescriptor, int timeoutMs) {
    if (portDescriptor < 0 && wakeDescriptor < 0) {
        if (timeoutMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        }
        return WaitEnd::TimeUp;
    }
    if (timeoutMs < 0) {
        timeoutMs = -1;  // poll's own "no limit"
    }
    // A descriptor of -1 in the set is skipped by poll itself.
    pollfd fds[2] = {{wakeDescriptor, POLLIN, 0}, {portDescriptor, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) {
        return WaitEnd::TimeUp;
    }
    return fds[0].revents != 0 ? WaitEnd::Woken : WaitEnd::Input;
}
