// A port-event sink that keeps each outage start and end in order.
#pragma once

#include <mutex>
#include <vector>

#include "host/HostSeams.h"

class RecordingPortEvents : public IPortEventSink {
public:
    void Report(const PortEvent& event) override;

    std::vector<PortEvent> Events() const;
    int LostCount() const;
    int ReopenedCount() const;

private:
    int CountOf(PortEvent::Kind kind) const;
    mutable std::mutex m_mutex;
    std::vector<PortEvent> m_events;
};
