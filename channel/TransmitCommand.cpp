// The one send sequence of both send passes: protocol, payload, frame, write, log lines,
// rescheduling and outcome of one command.
#include <memory>
#include <utility>
#include <vector>

#include "channel/SendLog.h"
#include "host/CommChannel.h"
#include "host/Command.h"
#include "host/Protocol.h"
#include "host/RtuRecords.h"
#include "link/LinkFrame.h"
#include "plugin/GPRS_SERIALAcq.h"

namespace {

using qvr::channel::kWriteFailedSuffix;

std::vector<std::uint8_t> AddressFor(const CQVRCommand& command, const CRTUDef& def,
                                     bool dialMode) {
    return dialMode ? qvr::link::TwoByteAddress(def.m_nAddress)
                    : qvr::link::TextAddress(command.m_strPhoneNo);
}

}  // namespace

CGPRS_SERIALAcq::ListChange CGPRS_SERIALAcq::TransmitCommand(CommandSend send,
                                                             const CCommChannel& channel,
                                                             SendMode mode) {
    CQVRCommand* const command = send.command;
    CRTUState* const state = send.state;
    const DateTime now = send.now;
    std::unique_ptr<CRTUDef> definition = std::move(send.def);
    std::unique_ptr<CProtocol> protocol(
        CProtocol::CreateNew(Text(command->m_strProtocol), definition.get()));
    if (!protocol) {
        return ListChange::Kept;  // the command stays pending; it is tried again in a later pass
    }

    if (command->m_nKind == kCommandKindPrepared) {
        command->m_strDesc = protocol->PrepareCommand(&command->m_Payload, command->m_nParam);
        if (command->m_Payload.GetSize() <= 0) {
            // The protocol may hold the definition it was made with: it goes first.
            protocol.reset();
            definition.reset();
            // Only the element that is still this command is destroyed and taken out;
            // anything else at the position is not ours to touch.
            if (m_arrCommand.GetAt(send.position) != command) {
                return ListChange::Kept;
            }
            delete command;
            m_arrCommand.RemoveAt(send.position);
            return ListChange::Removed;
        }
    }

    const Text description = protocol->DescribeCommand(&command->m_Payload);
    const bool dialMode = mode == SendMode::Dial;
    const qvr::link::FrameBytes frame = qvr::link::BuildLinkFrame(
        AddressFor(*command, *definition, dialMode), command->m_Payload.GetData(),
        static_cast<std::size_t>(command->m_Payload.GetSize()));
    const bool written = WriteToComm(frame.data(), static_cast<int>(frame.size())) != 0;

    command->m_tmLastSend = now;
    command->m_nSendCount += 1;

    const Text suffix = written ? Text() : Text(kWriteFailedSuffix);
    ReportMsg(kLogChannel, 0, kLogLevel, description + suffix);
    ReportMsg(kLogRtu, command->m_nRTUID, kLogLevel, command->m_strDesc + suffix);

    protocol.reset();
    definition.reset();

    // Moved on from the stored due time, not from now.
    command->m_tmDue += TimeSpan(0, 0, channel.m_nCmdInterval, 0);
    if (dialMode) {
        state->m_bDialing = false;
    }
    if (written) {
        command->m_nState = kCommandStateSent;
        state->m_tmLastContact = now;
        state->m_bAwake = false;
        state->m_bBusy = true;
    } else {
        command->m_nState = kCommandStateFailed;
        SwitchCommand(command);
    }
    return ListChange::Kept;
}
