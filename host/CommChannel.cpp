#include "CommChannel.h"

#include "HostStore.h"

CCommChannel::~CCommChannel() = default;

Text CCommChannel::GetName(int port, const Text& type, int /*reserved*/) {
    return HostStore::Instance().ChannelNameOf(port, type);
}

CCommChannel* CCommChannelRT::GetCommChannelRT(const Text& name) {
    return HostStore::Instance().CopyChannel(name);
}

int GetAggArray(const Text& channelName, StringList& list) {
    return HostStore::Instance().ProtocolsOf(channelName, list);
}
