// A wake-up that any thread can raise for a channel loop waiting between two steps. It is a
// waitable of the system (an eventfd on Linux, an event object on Windows) that the loop
// waits on beside its port, so that a waiting loop costs nothing until it is raised. It is
// made at first use, by whichever thread needs it first. Each system defines it in its own
// directory.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvrBaseApi.h"

class QVRBASE_API WakeSignal {
public:
    WakeSignal() = default;
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Raises the wake; it stays raised until cleared, so a raise while nobody waits ends the
    // next wait at once. Any thread.
    void Raise();
    // Takes back a raised wake (the waiting thread, once its wait ended).
    void Clear();
    // What the system's wait takes (see PortWait.h); -1 when the system gives none.
    std::intptr_t Waitable();

private:
    std::atomic<std::intptr_t> m_waitable{-1};
};
