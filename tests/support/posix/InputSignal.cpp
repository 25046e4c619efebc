/*
 * A non-blocking pipe is the signal: a byte from Put makes the read end readable, and it stays so
 * until Drain empties the pipe.
 */
#include "tests/support/InputSignal.h"

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>

InputSignal::InputSignal() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        m_waitable = fds[0];
        m_writeEnd = fds[1];
    }
}

InputSignal::~InputSignal() {
    for (std::intptr_t fd : {m_waitable, m_writeEnd}) {
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
        }
    }
}

bool InputSignal::Put() {
    return Valid() && ::write(static_cast<int>(m_writeEnd), "x", 1) == 1;
}

void InputSignal::Drain() {
    char buf[64];
    // O_NONBLOCK makes the read of an empty pipe fail, which ends the loop instead of hanging it.
    while (Valid() && ::read(static_cast<int>(m_waitable), buf, sizeof buf) > 0) {
    }
}
