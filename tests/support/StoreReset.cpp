/*
 * Clears the host store, the protocol registry and the channel info on construction and again on
 * destruction.
 */
#include "tests/support/StoreReset.h"

#include "host/ChannelInfo.h"
#include "host/HostStore.h"
#include "host/Protocol.h"

StoreReset::StoreReset() {
    ClearAll();
}

StoreReset::~StoreReset() {
    ClearAll();
}

void StoreReset::ClearAll() {
    HostStore::Instance().Clear();
    ClearProtocolRegistry();
    CChannelInfo::Reset();
}
