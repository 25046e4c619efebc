#include "tests/support/RecordingPortEvents.h"

#include <algorithm>

void RecordingPortEvents::PortLost(const CQVRAcqThread& channel, const Text& device,
                                   const Text& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(PortEvent{PortEvent::Kind::Lost, &channel, device, reason});
}

void RecordingPortEvents::PortReopened(const CQVRAcqThread& channel, const Text& device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(PortEvent{PortEvent::Kind::Reopened, &channel, device, Text()});
}

void RecordingPortEvents::PortUnavailable(const CQVRAcqThread& channel, const Text& device,
                                          const Text& reason, bool absent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(
        PortEvent{absent ? PortEvent::Kind::NotPresent : PortEvent::Kind::Unavailable, &channel,
                  device, reason});
}

void RecordingPortEvents::PortOpened(const CQVRAcqThread& channel, const Text& device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(PortEvent{PortEvent::Kind::Opened, &channel, device, Text()});
}

std::vector<PortEvent> RecordingPortEvents::Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

int RecordingPortEvents::CountOf(PortEvent::Kind kind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count_if(m_events.begin(), m_events.end(),
                                          [kind](const PortEvent& e) { return e.kind == kind; }));
}

int RecordingPortEvents::LostCount() const {
    return CountOf(PortEvent::Kind::Lost);
}

int RecordingPortEvents::ReopenedCount() const {
    return CountOf(PortEvent::Kind::Reopened);
}
