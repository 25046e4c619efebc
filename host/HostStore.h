// The host store: the records behind the host's lookups (channels, their protocol lists,
// RTU definitions, RTU states). The runner fills it from its configuration; tests fill it
// directly. Lookups through the contract classes hand out copies the caller deletes.
// Thread-safe; no callback runs while its lock is held.
#pragma once

#include "CommChannel.h"
#include "QvrBaseApi.h"
#include "RtuRecords.h"
#include "Text.h"

class QVRBASE_API HostStore {
public:
    static HostStore& Instance();

    // Forgets every record. RTU states are kept alive until the process ends, so pointers
    // handed out earlier stay valid, but they are no longer found.
    void Clear();

    // Channel records, by m_strName; GetName finds them by type and port.
    void PutChannel(const CCommChannel& record);
    void RemoveChannel(const Text& name);
    void SetChannelProtocols(const Text& channelName, const StringList& protocols);

    // RTU definitions by m_nRTUID. Putting a definition also gives the RTU a state (never in
    // contact, not awake, not dialling, not busy) if it has none.
    void PutRTU(const CRTUDef& def);
    void RemoveRTU(int rtuId);
    // Removes only the state (tests of a missing state).
    void RemoveRTUState(int rtuId);
    // Removes only the definition; the state stays (tests of a missing definition).
    void RemoveRTUDefinition(int rtuId);

    // Lookups used by the contract classes.
    Text ChannelNameOf(int port, const Text& type) const;
    CCommChannel* CopyChannel(const Text& name) const;
    int ProtocolsOf(const Text& channelName, StringList& out) const;
    CRTUDef* CopyRTU(int rtuId) const;
    CRTUDef* CopyRTUByAddress(int address) const;
    CRTUState* StateOf(int rtuId) const;

private:
    HostStore();
    ~HostStore();
    HostStore(const HostStore&) = delete;
    HostStore& operator=(const HostStore&) = delete;
    struct Impl;
    Impl* m_impl;
};
