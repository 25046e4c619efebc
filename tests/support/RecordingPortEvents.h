// A port-event sink that keeps each outage start and end in order.
#pragma once

#include <mutex>
#include <vector>

#include "host/HostSeams.h"
#include "host/Text.h"

struct PortEvent {
    enum class Kind { Lost, Reopened, NotPresent, Unavailable, Opened };
    Kind kind = Kind::Lost;
    const CQVRAcqThread* channel = nullptr;
    Text device;
    Text reason;  // empty for Reopened and Opened
};

class RecordingPortEvents : public IPortEventSink {
public:
    void PortLost(const CQVRAcqThread& channel, const Text& device, const Text& reason) override;
    void PortReopened(const CQVRAcqThread& channel, const Text& device) override;
    void PortUnavailable(const CQVRAcqThread& channel, const Text& device, const Text& reason,
                         bool absent) override;
    void PortOpened(const CQVRAcqThread& channel, const Text& device) override;

    std::vector<PortEvent> Events() const;
    int LostCount() const;
    int ReopenedCount() const;

private:
    int CountOf(PortEvent::Kind kind) const;
    mutable std::mutex m_mutex;
    std::vector<PortEvent> m_events;
};
