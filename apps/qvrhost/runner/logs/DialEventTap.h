// Dial events from the relay's two doors: the dial texts the channels hand to it (published
// when the relay wrote them) and the modem's result codes it logs as channel lines. Stands
// between the channels and the relay, and between the relay and the log.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "events/EventBus.h"
#include "host/HostSeams.h"

namespace qvr::runner {

class DialEventTap : public IRelay, public ILogSink {
public:
    // relay and log are not owned; relay may be set later (the relay needs this as its log).
    DialEventTap(EventBus& bus, ILogSink& log) : m_bus(bus), m_log(log) {}
    void SetRelay(IRelay* relay) { m_relay = relay; }
    // The name and the modem port a channel's events carry; before the channel runs, and
    // forgotten once it stopped for good.
    void NameChannel(const CQVRAcqThread& channel, const std::string& name, int dialPort);
    void ForgetChannel(const CQVRAcqThread& channel);

    int AddRelayString(const CQVRAcqThread& channel, int port, const Text& text) override;
    void Report(const CQVRAcqThread& channel, int kind, int id, int level,
                const Text& text) override;

private:
    struct Named {
        std::string name;
        int dialPort = -1;
    };
    Named NameOf(const CQVRAcqThread& channel) const;

    EventBus& m_bus;
    ILogSink& m_log;
    IRelay* m_relay = nullptr;
    mutable std::shared_mutex m_namesMutex;  // a reload names and forgets channels
    std::map<const CQVRAcqThread*, Named> m_names;
};

}  // namespace qvr::runner
