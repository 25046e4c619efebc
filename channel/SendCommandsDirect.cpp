// The send pass of direct mode: due commands go out over the channel's own port, a sleeping
// RTU being woken with the wake-up stream first.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "channel/HostLookups.h"
#include "channel/SendLog.h"
#include "channel/rules/DirectReadiness.h"
#include "host/CommChannel.h"
#include "host/Command.h"
#include "host/RtuRecords.h"
#include "link/LinkFrame.h"
#include "link/WakeupStream.h"
#include "plugin/GPRS_SERIALAcq.h"

namespace {

qvr::channel::RtuContactView ContactOf(const CRTUState& state) {
    return {state.m_tmLastContact, state.m_bAwake, state.m_bBusy};
}

}  // namespace

void CGPRS_SERIALAcq::SendCommandsDirect() {
    if (!qvr::channel::PortAcceptsWrites(*this)) {
        return;  // before the lock: a gated pass never takes it
    }

    std::lock_guard<CriticalSection> lock(m_csCommand);
    const std::unique_ptr<CCommChannel> channel = qvr::channel::LookUpChannelRecord(*this);
    if (!channel) {
        return;
    }
    const qvr::channel::DirectTimings timings{m_nSleepSecs, m_nActiveSecs, m_nCmdSecs};

    for (int i = 0; i < m_arrCommand.GetSize(); ++i) {
        qvr::channel::PrefetchCommandAhead(m_arrCommand, i);
        CQVRCommand* command = m_arrCommand.GetAt(i);
        const DateTime now = DateTime::Now();
        CRTUState* state = qvr::channel::StateOfDueCommand(command, now);
        if (state == nullptr) {
            continue;  // nothing to do for it in this pass; looked at again in the next
        }
        using qvr::channel::DirectVerdict;
        DirectVerdict verdict = qvr::channel::DecideDirect(qvr::channel::ViewOf(*command),
                                                           ContactOf(*state), now, timings);
        if (verdict == DirectVerdict::WakeUp) {
            state->m_tmLastContact = now;
            state->m_bAwake = true;
            ReportMsg(kLogChannel, 0, kLogLevel, qvr::channel::kWakeupSent);
            const std::vector<std::uint8_t> stream =
                qvr::link::BuildWakeupStream(qvr::link::TextAddress(command->m_strPhoneNo));
            WriteToComm(stream.data(), static_cast<int>(stream.size()));  // result not looked at
            verdict = qvr::channel::JudgeReadiness(ContactOf(*state), now, timings);
        }
        if (verdict != DirectVerdict::Send) {
            continue;
        }
        std::unique_ptr<CRTUDef> def(CRTUDefRT::GetRTUDefRT(command->m_nRTUID));
        if (!def) {
            continue;
        }
        if (TransmitCommand({command, i, now, state, std::move(def)}, *channel, SendMode::Direct) ==
            ListChange::Removed) {
            --i;  // the next command moved into this index
        }
    }
}
