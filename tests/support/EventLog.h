// A thread-safe ordered list of strings, for tests that show the order of things done on
// different threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/Text.h"

class EventLog {
public:
    void Add(const Text& event);
    StringList Events() const;
    // Index of the first event equal to event, or -1.
    int IndexOf(const Text& event) const;
    // Waits until event has been added, at most timeout; true when it was.
    bool WaitFor(const Text& event, std::chrono::milliseconds timeout) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_added;
    StringList m_events;
};
