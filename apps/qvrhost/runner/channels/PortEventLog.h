// Port outages, of the channels' own ports and of the relay's modem ports: one runner message
// when an outage starts and one when it ends; for a channel's port also one port event each
// and the channel's outage counters.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "channels/ChannelStatus.h"
#include "events/EventBus.h"
#include "host/HostSeams.h"

namespace qvr::runner {

class PortEventLog : public IPortEventSink {
public:
    explicit PortEventLog(EventBus* bus = nullptr) : m_bus(bus) {}

    // Before the channel runs; Unwatch once it stopped for good.
    void Watch(const CQVRAcqThread& channel, ChannelStatus& status) {
        std::unique_lock<std::shared_mutex> lock(m_statusMutex);
        m_status[&channel] = &status;
    }
    void Unwatch(const CQVRAcqThread& channel) {
        std::unique_lock<std::shared_mutex> lock(m_statusMutex);
        m_status.erase(&channel);
    }

    void Report(const PortEvent& event) override;

private:
    void TellChannelPort(const PortEvent& event);
    void TellModemPort(const PortEvent& event);

    EventBus* m_bus;
    std::shared_mutex m_statusMutex;  // a reload watches and unwatches channels
    std::map<const CQVRAcqThread*, ChannelStatus*> m_status;
};

}  // namespace qvr::runner
