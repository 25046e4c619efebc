// The send pass of dial mode: an RTU without recent contact is dialled through the relay
// port first; its commands go out once the connection time has passed or it is in contact.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "channel/HostLookups.h"
#include "channel/SendLog.h"
#include "channel/rules/DialDecision.h"
#include "channel/rules/DialText.h"
#include "host/CommChannel.h"
#include "host/Command.h"
#include "host/RtuRecords.h"
#include "plugin/GPRS_SERIALAcq.h"

namespace {

qvr::channel::RtuDialView DialViewOf(const CRTUState& state) {
    return {state.m_tmLastContact, state.m_bDialing, state.m_tmDialStart, state.m_bBusy};
}

// The command fails without having been dialled.
void FailUndialledCommand(CGPRS_SERIALAcq& acq, CQVRCommand& command, DateTime now,
                          const CCommChannel& channel) {
    // Counted as an attempt, as a failed write would be.
    command.m_tmLastSend = now;
    command.m_nSendCount += 1;
    command.m_nState = kCommandStateFailed;
    command.m_tmDue += TimeSpan(0, 0, channel.m_nCmdInterval, 0);
    acq.SwitchCommand(&command);
}

// Hands the dial command for the command's number to the relay port and applies the answer.
void DialRtu(CGPRS_SERIALAcq& acq, CQVRCommand& command, CRTUState& state, DateTime now,
             const CCommChannel& channel) {
    using qvr::channel::DialOutcome;
    if (!qvr::channel::IsDialableNumber(acq.m_nDialType, command.m_strPhoneNo)) {
        acq.ReportMsg(kLogChannel, 0, kLogLevel,
                      Text(qvr::channel::kNumberNotDialable) +
                          qvr::channel::EscapeNumberForLog(command.m_strPhoneNo));
        FailUndialledCommand(acq, command, now, channel);
        return;
    }
    const int r = acq.AddRelayString(
        acq.m_nDialPort, qvr::channel::BuildDialText(acq.m_nDialType, command.m_strPhoneNo));
    switch (qvr::channel::ClassifyDialResult(r, command.m_tmLastSend, now)) {
        case DialOutcome::NoSuchPort:
            acq.ReportMsg(kLogChannel, 0, kLogLevel, qvr::channel::kNoSuchDialPort);
            FailUndialledCommand(acq, command, now, channel);
            break;
        case DialOutcome::Started:
            acq.ReportMsg(kLogChannel, 0, kLogLevel,
                          Text(qvr::channel::kDialStarted) + command.m_strPhoneNo);
            state.m_bDialing = true;
            state.m_tmDialStart = now;
            break;
        case DialOutcome::GaveUp:
            FailUndialledCommand(acq, command, now, channel);
            break;
        case DialOutcome::OfferAgain:
            break;
    }
}

}  // namespace

void CGPRS_SERIALAcq::SendCommandsOfDial() {
    if (!qvr::channel::PortAcceptsWrites(*this)) {
        return;  // before the lock: a gated pass never takes it
    }

    std::lock_guard<CriticalSection> lock(m_csCommand);
    const std::unique_ptr<CCommChannel> channel = qvr::channel::LookUpChannelRecord(*this);
    if (!channel) {
        return;
    }
    const qvr::channel::DialTimings timings{m_nLinkHoldSecs, m_nDialConnectSecs};

    for (int i = 0; i < m_arrCommand.GetSize(); ++i) {
        qvr::channel::PrefetchCommandAhead(m_arrCommand, i);
        CQVRCommand* command = m_arrCommand.GetAt(i);
        const DateTime now = DateTime::Now();
        CRTUState* state = qvr::channel::StateOfDueCommand(command, now);
        if (state == nullptr) {
            continue;  // nothing to do for it in this pass; looked at again in the next
        }
        if (!qvr::channel::IsCommandEligible(qvr::channel::ViewOf(*command), state->m_bBusy, now)) {
            continue;
        }
        std::unique_ptr<CRTUDef> def(CRTUDefRT::GetRTUDefRT(command->m_nRTUID));
        using qvr::channel::DialVerdict;
        switch (qvr::channel::DecideDial(qvr::channel::ViewOf(*command), DialViewOf(*state),
                                         def != nullptr, now, timings)) {
            case DialVerdict::Send:
                if (TransmitCommand({command, i, now, state, std::move(def)}, *channel,
                                    SendMode::Dial) == ListChange::Removed) {
                    --i;  // the next command moved into this index
                }
                break;
            case DialVerdict::Dial:
                DialRtu(*this, *command, *state, now, *channel);
                break;
            case DialVerdict::Wait:
            case DialVerdict::PassOver:
                break;
        }
    }
}
