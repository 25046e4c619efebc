/*
 * Takes one snapshot for each new second handed to Care, keeps the channels' health from it for
 * Healthy and then hands the snapshot on to the endpoint, if there is one.
 */
#include "http/SiteUpkeep.h"

#include <utility>

#include "http/SiteSnapshot.h"

namespace qvr::runner::http {

SiteUpkeep::SiteUpkeep(std::unique_ptr<SnapshotTaker> snapshots, SiteServer* site, bool watchdog,
                       BrokerState broker)
    : m_snapshots(std::move(snapshots)),
      m_site(site),
      m_asked(site != nullptr || watchdog),
      m_broker(std::move(broker)) {}

void SiteUpkeep::Care(std::int64_t now) {
    if (!m_asked || now == m_lastSnapshot) {
        return;
    }
    m_lastSnapshot = now;
    SiteSnapshot snapshot = m_snapshots->Take();
    snapshot.brokerConnected = m_broker ? m_broker() : -1;
    // Read before Publish takes the snapshot by move; a ledger that takes no writes does not make
    // this false.
    m_healthy = ChannelHealthOf(snapshot).ok;
    if (m_site) {
        m_site->Publish(std::move(snapshot));
    }
}

void SiteUpkeep::ChangeChannels(const RunnerConfig& config,
                                std::vector<ControlledChannel> channels) {
    m_snapshots->ChangeChannels(config, std::move(channels));
}

}  // namespace qvr::runner::http
