/*
 * One mutex guards the list. Adding an event wakes the waiting threads, and readers get a copy or
 * an index taken under the lock.
 */
#include "tests/support/EventLog.h"

#include <algorithm>

void EventLog::Add(const Text& event) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    // Wakes all, since waiters may want different events.
    m_added.notify_all();
}

StringList EventLog::Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

int EventLog::IndexOf(const Text& event) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_events.begin(), m_events.end(), event);
    return it == m_events.end() ? -1 : static_cast<int>(it - m_events.begin());
}

bool EventLog::WaitFor(const Text& event, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The list is checked before sleeping, so an event already added returns at once.
    return m_added.wait_for(lock, timeout, [&] {
        return std::find(m_events.begin(), m_events.end(), event) != m_events.end();
    });
}

void EventLog::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}
