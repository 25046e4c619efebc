/*
 * Copies a configuration into the one shared host store, channels first and then RTUs, after
 * clearing what the store held.
 */
#include "HostStoreFiller.h"

#include "host/CommChannel.h"
#include "host/HostStore.h"
#include "host/RtuRecords.h"

namespace qvr::runner {

void FillHostStore(const RunnerConfig& config) {
    HostStore& store = HostStore::Instance();
    store.Clear();
    for (const ChannelConfig& ch : config.channels) {
        CCommChannel record;
        record.m_strName = ch.name;
        record.m_strType = ch.type;
        record.m_nPort = ch.port;
        record.m_nCmdInterval = ch.cmdInterval;
        record.m_strParam = ch.param;
        record.m_strDialSet = ch.dial;
        store.PutChannel(record);
        // The protocol list is not part of the record filled above; it goes in separately, under
        // the same channel name, once the record is stored.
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

}  // namespace qvr::runner
