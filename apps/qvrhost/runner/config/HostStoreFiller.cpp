/*
 * Copies channel and RTU records from a configuration into the single shared HostStore.
 * FillHostStore empties the store and fills it anew, while UpdateHostStore removes only what the
 * next configuration lacks and then puts the rest over what is there. Both end in PutRecords,
 * which does not check the records, so the configuration must have passed its checks first.
 */
#include "config/HostStoreFiller.h"

#include <set>

#include "host/CommChannel.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"

namespace qvr::runner {

namespace {

void PutRecords(const RunnerConfig& config) {
    HostStore& store = HostStore::Instance();
    for (const ChannelConfig& ch : config.channels) {
        CCommChannel record;
        record.m_strName = ch.name;
        record.m_strType = ch.type;
        record.m_nPort = ch.port;
        record.m_nCmdInterval = ch.cmdInterval;
        record.m_strParam = ch.param;
        record.m_strDialSet = ch.dial;
        store.PutChannel(record);
        // The protocol list is stored separately from the record, under the same channel name.
        store.SetChannelProtocols(ch.name, ch.protocols);
    }
    for (const RtuConfig& rtu : config.rtus) {
        CRTUDef def;
        def.m_nRTUID = rtu.id;
        def.m_nAddress = rtu.address;
        def.m_strCallSet = rtu.callset;
        store.PutRTU(def);
    }
}

}  // namespace

void FillHostStore(const RunnerConfig& config) {
    HostStore::Instance().Clear();
    PutRecords(config);
}

void UpdateHostStore(const RunnerConfig& running, const RunnerConfig& next) {
    HostStore& store = HostStore::Instance();
    std::set<Text> channels;
    for (const ChannelConfig& ch : next.channels) {
        channels.insert(ch.name);
    }
    std::set<int> rtus;
    for (const RtuConfig& rtu : next.rtus) {
        rtus.insert(rtu.id);
    }
    // Channels are matched by name and RTUs by id, so a renamed channel loses its old record here
    // and gets a new one from PutRecords.
    for (const ChannelConfig& ch : running.channels) {
        if (channels.count(ch.name) == 0) {
            store.RemoveChannel(ch.name);
        }
    }
    for (const RtuConfig& rtu : running.rtus) {
        if (rtus.count(rtu.id) == 0) {
            store.RemoveRTU(rtu.id);
        }
    }
    PutRecords(next);
}

}  // namespace qvr::runner
