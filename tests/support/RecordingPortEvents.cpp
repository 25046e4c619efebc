/*
 * Appends reported events to a vector under a mutex and works the counts out of that vector on
 * each call, so no separate counter has to be kept in step.
 */
#include "tests/support/RecordingPortEvents.h"

#include <algorithm>

void RecordingPortEvents::Report(const PortEvent& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
}

std::vector<PortEvent> RecordingPortEvents::Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

int RecordingPortEvents::CountOf(PortEvent::Kind kind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted under the lock, because a concurrent push_back may move the elements.
    return static_cast<int>(std::count_if(m_events.begin(), m_events.end(),
                                          [kind](const PortEvent& e) { return e.kind == kind; }));
}

int RecordingPortEvents::LostCount() const {
    return CountOf(PortEvent::Kind::Lost);
}

int RecordingPortEvents::ReopenedCount() const {
    return CountOf(PortEvent::Kind::Reopened);
}
