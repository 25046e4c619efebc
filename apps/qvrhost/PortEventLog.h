// Port outages of the channels: one runner message when an outage starts and one when it
// ends, and the channel's outage counters.
#pragma once

#include <map>

#include "ChannelStatus.h"
#include "host/HostSeams.h"

namespace qvr::runner {

class PortEventLog : public IPortEventSink {
public:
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
    void TellOutage(const CQVRAcqThread& channel, const Text& device, const std::string& what);
    void TellEnd(const CQVRAcqThread& channel, const Text& device, const std::string& what);

    std::map<const CQVRAcqThread*, ChannelStatus*> m_status;  // read-only once running
};

}  // namespace qvr::runner
