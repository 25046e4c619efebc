#include "PortWait.h"

#include <poll.h>

#include <chrono>
#include <thread>

bool WaitForPortInput(int descriptor, int timeoutMs) {
    if (timeoutMs < 0) {
        timeoutMs = 0;
    }
    if (descriptor < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    }
    pollfd fd{};
    fd.fd = descriptor;
    fd.events = POLLIN;
    return ::poll(&fd, 1, timeoutMs) > 0;
}
