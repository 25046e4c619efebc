/*
 * Gathers the channels' counters, the RTUs' last contacts and the ledger's open commands into one
 * SiteSnapshot. The constructor and a reload both go through ChangeChannels, which keeps the
 * channel list and the SLEEP values index for index, and Take relies on that pairing. Take fills
 * in the channels first, then counts the open commands onto them by channel name.
 */
#include "http/SnapshotTaker.h"

#include <ctime>
#include <unordered_map>

#include "channels/ChannelCommands.h"
#include "channels/ChannelStatus.h"
#include "protocols/LinkProtocol.h"
#include "settings/ChannelSettings.h"

namespace qvr::runner::http {

namespace {

// The host's date-times are local wall-clock seconds; the page and Prometheus take Unix time.
std::int64_t UnixOf(DateTime at, DateTime nowLocal, std::int64_t nowUnix) {
    // Converts by age: with nowUnix 1000, a time 30 s before nowLocal gives 970. Both nows must
    // stand for the same moment, so Take reads them one right after the other.
    return nowUnix - (nowLocal - at).GetTotalSeconds();
}

}  // namespace

SnapshotTaker::SnapshotTaker(const RunnerConfig& config, std::vector<ControlledChannel> channels,
                             const CommandLedger& ledger, std::string version)
    : m_ledger(ledger), m_version(std::move(version)), m_silenceSecs(config.http.silence) {
    ChangeChannels(config, std::move(channels));
}

void SnapshotTaker::ChangeChannels(const RunnerConfig& config,
                                   std::vector<ControlledChannel> channels) {
    m_channels = std::move(channels);
    m_sleepSecs.clear();
    // Channels and config entries are matched by position alone, so config must hold at least as
    // many channels as the list, in the same order.
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        const ChannelConfig& c = config.channels[i];
        m_sleepSecs.push_back(ParseChannelSettings(ChannelSettings{}, c.param, c.dial).nSleepSecs);
    }
}

SiteSnapshot SnapshotTaker::Take() {
    SiteSnapshot s;
    s.running = true;
    const DateTime nowLocal = DateTime::Now();
    s.taken = static_cast<std::int64_t>(std::time(nullptr));
    s.version = m_version;
    s.silenceSecs = m_silenceSecs;
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        const ControlledChannel& c = m_channels[i];
        const ChannelStatus& st = *c.status;
        ChannelSnapshot ch;
        ch.name = st.name;
        ch.port = c.port;
        ch.device = c.device;
        ch.portUp = st.portOpen.load();
        ch.threadAlive = st.threadRunning.load();
        ch.bytesIn = st.bytesIn.load();
        ch.bytesOut = st.bytesOut.load();
        ch.framesIn = st.framesIn.load();
        ch.framesOut = st.framesOut.load();
        ch.unmatchedReplies = st.unmatchedReplies.load();
        ch.outages = st.outages.load();
        if (st.channel) {
            const protocols::LinkRejects r = protocols::LinkRejectsOf(*st.channel);
            ch.rejectsNoHead = r.noHead;
            ch.rejectsBrokenFrame = r.brokenFrame;
        }
        ch.sleepSecs = m_sleepSecs[i];
        for (const ChannelCommands::RtuView& v : c.care->RtuViews()) {
            RtuSnapshot r;
            r.id = v.id;
            r.channel = st.name;
            r.lastContact =
                v.lastContact == DateTime() ? -1 : UnixOf(v.lastContact, nowLocal, s.taken);
            s.rtus.push_back(r);
        }
        s.channels.push_back(std::move(ch));
    }
    // Built once the channels are complete; should two share a name, emplace keeps the first and
    // the counts go there.
    std::unordered_map<std::string, std::size_t> indexOf;
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
        indexOf.emplace(s.channels[i].name, i);
    }
    for (const LedgerEntry& e : m_ledger.OpenEntries()) {
        const auto it = indexOf.find(e.channel);
        if (it != indexOf.end()) {
            ++s.channels[it->second].openCommands;
        }
        // Only the list is capped: the count above goes on past kOpenShown.
        if (s.openCommands.size() < kOpenShown) {
            s.openCommands.push_back(
                {e.id, e.rtu, e.channel, DoorOfSource(e.source), StateName(e.state)});
        }
    }
    s.ledgerWritable = m_ledger.Writable();
    // Counts each turn from writable to not, rather than failed writes: the readings yes, no, no,
    // yes, no add 2.
    if (m_wasWritable && !s.ledgerWritable) {
        ++m_writeErrors;
    }
    m_wasWritable = s.ledgerWritable;
    s.ledgerWriteErrors = m_writeErrors;
    return s;
}

}  // namespace qvr::runner::http
