/*
 * Stateless queries behind the send passes: they fetch the channel's host record, test whether its
 * port can take bytes, and narrow a list element to the RTU state it needs.
 */
#include "channel/HostLookups.h"

#include <cstdint>

#include "host/AcqThread.h"

namespace qvr::channel {

std::unique_ptr<CCommChannel> LookUpChannelRecord(const CQVRAcqThread& channel) {
    const Text name = CCommChannel::GetName(channel.m_nPort, Text(channel.m_strType), 0);
    return std::unique_ptr<CCommChannel>(CCommChannelRT::GetCommChannelRT(name));
}

bool PortAcceptsWrites(CQVRAcqThread& channel) {
    std::uint32_t errors = 0;
    std::uint32_t pending = 0;
    // A nonzero state with 12 bytes pending still gives false.
    return channel.GetCommChState(&errors, &pending) != 0 && pending == 0;
}

PendingCommandView ViewOf(const CQVRCommand& command) {
    return {command.m_nState, command.m_tmDue, command.m_bExclusive != 0};
}

CRTUState* StateOfDueCommand(const CQVRCommand* command, DateTime now) {
    // The null test must stay first, because ViewOf dereferences the command.
    if (command == nullptr || !IsDueAndUnsent(ViewOf(*command), now)) {
        return nullptr;
    }
    return CRTUState::GetRTUState(command->m_nRTUID);
}

}  // namespace qvr::channel
