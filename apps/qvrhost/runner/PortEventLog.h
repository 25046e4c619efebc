// Port outages, of the channels' own ports and of the relay's modem ports: one runner message
// when an outage starts and one when it ends; for a channel's port also one port event each
// and the channel's outage counters.
#pragma once

#include <map>
#include <string>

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

    void Report(const PortEvent& event) override;

private:
    void TellChannelPort(const PortEvent& event);
    void TellModemPort(const PortEvent& event);

    EventBus* m_bus;
    std::map<const CQVRAcqThread*, ChannelStatus*> m_status;  // read-only once running
};

}  // namespace qvr::runner
