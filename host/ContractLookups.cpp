// The contract's static lookups (channel names, channel and RTU records, RTU states, a
// channel's protocols), answered from the host store. They live here, on top of the store,
// so that the record classes never depend on the store that holds them.
#include "CommChannel.h"
#include "HostStore.h"
#include "RtuRecords.h"

Text CCommChannel::GetName(int port, const Text& type, int /*reserved*/) {
    return HostStore::Instance().ChannelNameOf(port, type);
}

CCommChannel* CCommChannelRT::GetCommChannelRT(const Text& name) {
    return HostStore::Instance().CopyChannel(name);
}

int GetAggArray(const Text& channelName, StringList& list) {
    return HostStore::Instance().ProtocolsOf(channelName, list);
}

CRTUState* CRTUState::GetRTUState(int rtuId) {
    return HostStore::Instance().StateOf(rtuId);
}

CRTUDef* CRTUDefRT::GetRTUDefRT(int rtuId) {
    return HostStore::Instance().CopyRTU(rtuId);
}

CRTUDef* CRTUDefRT::FindByAddress(int address) {
    return HostStore::Instance().CopyRTUByAddress(address);
}
