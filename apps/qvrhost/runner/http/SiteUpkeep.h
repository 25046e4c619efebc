// The main loop's care of the site, once a second: a fresh snapshot of the running host for
// the endpoint, and the channels' health that decides whether the service manager's watchdog
// is fed. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "config/RunnerConfig.h"
#include "control/CommandService.h"
#include "http/SiteServer.h"
#include "http/SnapshotTaker.h"

namespace qvr::runner::http {

class SiteUpkeep {
public:
    // 1: the broker is connected, 0: it is not, -1: there is no broker.
    using BrokerState = std::function<int()>;
    // site: the endpoint, null without [http] (not owned); watchdog: the service manager asks
    // for keep-alives. With neither nobody asks, and no snapshot is taken.
    SiteUpkeep(std::unique_ptr<SnapshotTaker> snapshots, SiteServer* site, bool watchdog,
               BrokerState broker);

    // Every turn of the main loop, with the Unix time in seconds: the first call in a second
    // takes a snapshot, publishes it to the endpoint and keeps its health.
    void Care(std::int64_t now);
    // The health of the last snapshot; healthy before the first.
    bool Healthy() const { return m_healthy; }
    // A reload changed the channels (by config's order).
    void ChangeChannels(const RunnerConfig& config, std::vector<ControlledChannel> channels);

private:
    std::unique_ptr<SnapshotTaker> m_snapshots;
    SiteServer* m_site;
    bool m_asked;
    BrokerState m_broker;
    std::int64_t m_lastSnapshot = 0;
    bool m_healthy = true;
};

}  // namespace qvr::runner::http
