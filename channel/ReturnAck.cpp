// Acknowledgement frames the host's protocols have the channel send to an RTU.
#include <string>
#include <vector>

#include "host/ChannelIdentity.h"
#include "host/RtuRecords.h"
#include "link/LinkFrame.h"
#include "plugin/GPRS_SERIALAcq.h"

int CGPRS_SERIALAcq::ReturnAck(const std::uint8_t* bytes, int length, CRTUDef* def) {
    // Outside the contract, but nothing to answer and nothing to read.
    if (def == nullptr || (length > 0 && bytes == nullptr)) {
        return 0;
    }
    const Text identity = ChannelIdentity(m_strType, m_nPort);
    if (def->m_nAddress == 0 || def->m_strCallSet.empty()) {
        return 0;
    }
    if (def->m_strCallSet.find(identity) == Text::npos) {
        return 1;  // the RTU is not reached through this channel
    }
    const std::size_t count = length > 0 ? static_cast<std::size_t>(length) : 0;
    const qvr::link::FrameBytes frame =
        qvr::link::BuildLinkFrame(qvr::link::TwoByteAddress(def->m_nAddress), bytes, count);
    WriteToComm(frame.data(), static_cast<int>(frame.size()));  // the result is not reported
    return 1;
}
