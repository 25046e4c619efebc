#include "RtuRecords.h"

#include <memory>

#include "HostStore.h"

CRTUState* CRTUState::GetRTUState(int rtuId) {
    return HostStore::Instance().StateOf(rtuId);
}

CRTUDef::~CRTUDef() = default;

// The call settings hold "first,second"; the identity is not used by this host.
void CRTUDef::GetCallSet(const Text& /*identity*/, Text& first, Text& second) const {
    const std::size_t comma = m_strCallSet.find(',');
    first = m_strCallSet.substr(0, comma);
    second = comma == Text::npos ? Text() : m_strCallSet.substr(comma + 1);
}

CRTUDef* CRTUDefRT::GetRTUDefRT(int rtuId) {
    return HostStore::Instance().CopyRTU(rtuId);
}

CRTUDef* CRTUDefRT::FindByAddress(int address) {
    return HostStore::Instance().CopyRTUByAddress(address);
}
