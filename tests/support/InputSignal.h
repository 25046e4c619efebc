// A stand-in for a port's input, for the loop's wait: a waitable that the test raises as if
// bytes had come and drains as a read would (a pipe on POSIX, an event object on Windows).
#pragma once

#include <cstdint>

class InputSignal {
public:
    InputSignal();
    ~InputSignal();
    InputSignal(const InputSignal&) = delete;
    InputSignal& operator=(const InputSignal&) = delete;

    bool Valid() const { return m_waitable != -1; }
    // What the port hands the loop's wait (ISerialPort::InputWaitable).
    std::intptr_t Waitable() const { return m_waitable; }
    // "Input": stays pending until drained. False when the system refused.
    bool Put();
    // Takes all that is pending.
    void Drain();

private:
    std::intptr_t m_waitable = -1;
    std::intptr_t m_writeEnd = -1;  // POSIX: the pipe's other end
};
