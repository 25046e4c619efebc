// Initialize: reads the channel's two parameter strings from its host record.
#include <memory>

#include "channel/HostLookups.h"
#include "host/CommChannel.h"
#include "plugin/GPRS_SERIALAcq.h"
#include "settings/ChannelSettings.h"

namespace {

// Snapshot of the six settings fields, handed to the parser as its starting values. A field added
// here must be added to ApplySettings too, or its parsed value never reaches the channel.
ChannelSettings CurrentSettings(const CGPRS_SERIALAcq& channel) {
    ChannelSettings s;
    s.nSleepSecs = channel.m_nSleepSecs;
    s.nActiveSecs = channel.m_nActiveSecs;
    s.nCmdSecs = channel.m_nCmdSecs;
    s.nDialPort = channel.m_nDialPort;
    s.nDialType = channel.m_nDialType;
    s.bDialMode = channel.m_bDialMode;
    return s;
}

void ApplySettings(const ChannelSettings& s, CGPRS_SERIALAcq& channel) {
    channel.m_nSleepSecs = s.nSleepSecs;
    channel.m_nActiveSecs = s.nActiveSecs;
    channel.m_nCmdSecs = s.nCmdSecs;
    channel.m_nDialPort = s.nDialPort;
    channel.m_nDialType = s.nDialType;
    channel.m_bDialMode = s.bDialMode;
}

}  // namespace

bool CGPRS_SERIALAcq::Initialize() {
    std::unique_ptr<CCommChannel> record = qvr::channel::LookUpChannelRecord(*this);
    if (!record) {
        return true;  // nothing configured: the starting values stand
    }
    // Both strings are taken into locals first, because the reset below destroys the record that
    // holds them.
    const Text param = record->m_strParam;
    const Text dialSet = record->m_strDialSet;
    record.reset();
    // The snapshot is read before any member is written, so parsing works from the values held on
    // entry.
    ApplySettings(ParseChannelSettings(CurrentSettings(*this), param, dialSet), *this);
    return true;
}
