// SingleStep: one tick of the channel. Receive into m_RecvBuf, offer the bytes to each of the
// channel's protocols in turn, keep the newest bytes up to the cap, then run the send pass.
#include <algorithm>
#include <memory>

#include "channel/HostLookups.h"
#include "channel/ReceiveBufferCap.h"
#include "host/CommChannel.h"
#include "host/ExByteArray.h"
#include "host/Protocol.h"
#include "host/Text.h"
#include "plugin/GPRS_SERIALAcq.h"

namespace {

// The arrays one step shares among its protocols.
struct ProtocolArrays {
    CExByteArray work;     // the bytes offered to the current protocol
    CExByteArray foreign;  // a run at the head of work that the protocol does not take
    CExByteArray frame;    // one complete frame at the head of work
};

bool EnsurePortOpen(CGPRS_SERIALAcq& channel) {
    if (channel.m_hComm == -1) {
        channel.ReOpenComm();
    }
    return channel.m_hComm != -1;
}

// A receive counts as done when the host says so and the buffer did not shrink.
bool ReceiveIntoBuffer(CGPRS_SERIALAcq& channel) {
    const int before = channel.m_RecvBuf.GetSize();
    const int result = channel.ReceiveFromComm(channel.m_RecvBuf);
    return result != 0 && channel.m_RecvBuf.GetSize() >= before;
}

// Hands the foreign run on to m_RecvBuf and drops it from the head of work. A run reported
// longer than work is cut to work, so no byte that never arrived enters the buffer.
void PassOnForeign(ProtocolArrays& a, CExByteArray& recvBuf) {
    const int count = std::min(a.foreign.GetSize(), a.work.GetSize());
    recvBuf.Add(a.foreign.GetData(), count);
    a.work.Remove(0, count);
    a.foreign.RemoveAll();
}

// Lets the protocol handle the frame and drops it from the head of work. At least one byte
// goes every time, even when the protocol empties the frame, so the turn always ends; never
// more than work holds.
void HandleFrame(CProtocol& protocol, ProtocolArrays& a, CGPRS_SERIALAcq& channel) {
    const int offered = a.frame.GetSize();
    protocol.ProcessFrame(&a.frame, &channel);
    const int taken = a.frame.GetSize() > 0 ? a.frame.GetSize() : offered;
    a.work.Remove(0, std::min(taken, a.work.GetSize()));
    a.frame.RemoveAll();
}

// One protocol's turn: m_RecvBuf is rebuilt from what the protocol does not take, in the
// order the bytes arrived.
void OfferToProtocol(CProtocol& protocol, ProtocolArrays& a, CGPRS_SERIALAcq& channel) {
    CExByteArray& recvBuf = channel.m_RecvBuf;
    a.work.RemoveAll();
    a.work.Add(recvBuf.GetData(), recvBuf.GetSize());
    recvBuf.RemoveAll();
    while (a.work.GetSize() > 0) {
        protocol.ExtractFrame(&a.work, &a.foreign, &a.frame);
        if (a.foreign.GetSize() > 0) {
            PassOnForeign(a, recvBuf);  // a frame reported beside it waits for the next call
        } else if (a.frame.GetSize() > 0) {
            HandleFrame(protocol, a, channel);
        } else {
            recvBuf.Add(a.work.GetData(), a.work.GetSize());  // nothing to take yet
            break;
        }
    }
}

void OfferToProtocols(const StringList& names, ProtocolArrays& a, CGPRS_SERIALAcq& channel) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::unique_ptr<CProtocol> protocol(CProtocol::CreateNew(names[i], nullptr));
        if (protocol) {
            OfferToProtocol(*protocol, a, channel);
        }
    }
}

// The names of the channel's protocols; false when the host has no record of the channel.
bool LookUpProtocolNames(const CGPRS_SERIALAcq& channel, StringList& names) {
    const std::unique_ptr<CCommChannel> record = qvr::channel::LookUpChannelRecord(channel);
    if (!record) {
        return false;
    }
    GetAggArray(Text(record->m_strName), names);
    return true;
}

// Offers the received bytes to the channel's protocols and caps the buffer. False when the
// channel has no record: the step then ends without sending.
bool DispatchReceived(CGPRS_SERIALAcq& channel) {
    ProtocolArrays arrays;
    StringList names;
    const bool known = LookUpProtocolNames(channel, names);
    if (known) {
        OfferToProtocols(names, arrays, channel);
    }
    // Also without a record, so that the buffer stays bounded while the record is missing.
    qvr::channel::CapReceiveBuffer(channel.m_RecvBuf);
    return known;
}

}  // namespace

void CGPRS_SERIALAcq::SingleStep() {
    if (!EnsurePortOpen(*this)) {
        return;
    }
    if (ReceiveIntoBuffer(*this) && !DispatchReceived(*this)) {
        return;
    }
    if (m_bDialMode) {
        SendCommandsOfDial();
    } else {
        SendCommandsDirect();
    }
}
