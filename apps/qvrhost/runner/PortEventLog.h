// Port outages of the channels: one runner message and one port event when an outage starts
// and when it ends, and the channel's outage counters.
#pragma once

#include <map>

#include "ChannelStatus.h"
#include "EventBus.h"
#include "host/HostSeams.h"

namespace qvr::runner {

class PortEventLog : public IPortEventSink {
public:
    explicit PortEventLog(EventBus* bus = nullptr) : m_bus(bus) {}

    // Before the channels run.
    void Watch(const CQVRAcqThread& channel, ChannelStatus& status) {
        m_status[&channel] = &status;
    }

    void PortLost(const CQVRAcqThread& channel, const Text& device, const Text& reason) override;
    void PortReopened(const CQVRAcqThread& channel, const Text& device) override;
    void PortUnavailable(const CQVRAcqThread& channel, const Text& device, const Text& reason,
                         bool absent) override;
    void PortOpened(const CQVRAcqThread& channel, const Text& device) override;

private:
    // state: the port event's ("lost", "unavailable"; "reopened", "opened").
    void TellOutage(const CQVRAcqThread& channel, const Text& device, const std::string& state,
                    const std::string& what, const std::string& reason);
    void TellEnd(const CQVRAcqThread& channel, const Text& device, const std::string& state);

    EventBus* m_bus;
    std::map<const CQVRAcqThread*, ChannelStatus*> m_status;  // read-only once running
};

}  // namespace qvr::runner
