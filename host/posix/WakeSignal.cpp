// The wake as a Linux eventfd: a counter that polls readable while it is not zero.
#include "host/WakeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

WakeSignal::~WakeSignal() {
    const std::intptr_t fd = m_waitable.exchange(-1);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
    }
}

std::intptr_t WakeSignal::Waitable() {
    std::intptr_t fd = m_waitable.load();
    if (fd >= 0) {
        return fd;
    }
    const int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made < 0) {
        return -1;
    }
    // Two threads may make one at once: the first stored wins, the other closes its own.
    if (m_waitable.compare_exchange_strong(fd, made)) {
        return made;
    }
    ::close(made);
    return fd;
}

void WakeSignal::Raise() {
    const std::intptr_t fd = Waitable();
    if (fd < 0) {
        return;
    }
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is full, and then it is raised already.
    [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(fd), &one, sizeof one);
}

void WakeSignal::Clear() {
    const std::intptr_t fd = m_waitable.load();
    if (fd < 0) {
        return;
    }
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(static_cast<int>(fd), &count, sizeof count);
}
