// A wake-up that any thread can raise for a channel loop waiting between two steps. It is a
// descriptor the loop polls beside its port, so that a waiting loop costs nothing until it
// is raised. The descriptor is made at first use, by whichever thread needs it first.
#pragma once

#include <atomic>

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
    // The descriptor to poll; -1 when the system gives none.
    int Descriptor();

private:
    std::atomic<int> m_fd{-1};
};
