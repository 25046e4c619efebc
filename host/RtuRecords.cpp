#include "RtuRecords.h"

CRTUDef::~CRTUDef() = default;

// The call settings hold "first,second"; the identity is not used by this host.
void CRTUDef::GetCallSet(const Text& /*identity*/, Text& first, Text& second) const {
    const std::size_t comma = m_strCallSet.find(',');
    first = m_strCallSet.substr(0, comma);
    second = comma == Text::npos ? Text() : m_strCallSet.substr(comma + 1);
}
