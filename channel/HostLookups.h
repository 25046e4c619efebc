// The host lookups every channel operation starts from, in one place.
#pragma once

#include <memory>

#include "channel/rules/CommandEligibility.h"
#include "host/CommChannel.h"
#include "host/Command.h"
#include "host/PtrArray.h"
#include "host/RtuRecords.h"

class CQVRAcqThread;

namespace qvr::channel {

// This channel's host record, looked up afresh by its port and type; null when the host has
// none. The caller owns it.
std::unique_ptr<CCommChannel> LookUpChannelRecord(const CQVRAcqThread& channel);

// The send passes' gate: the port is open, reports no error and has no earlier bytes still
// waiting to leave.
bool PortAcceptsWrites(CQVRAcqThread& channel);

// What the decisions read of a pending command.
PendingCommandView ViewOf(const CQVRCommand& command);

// The first look of both passes at one element of the list: the RTU state of a command that
// is unsent and due at now; null for an empty element, a sent or not yet due command (no
// lookup is made for those) and an RTU of which the host has no state yet.
CRTUState* StateOfDueCommand(const CQVRCommand* command, DateTime now);

// How far ahead of the command in hand a pass asks for the next ones.
constexpr int kPrefetchDistance = 32;

// A hint to the processor to fetch the two fields the first look reads (the state and the due
// time, on separate cache lines) of the command kPrefetchDistance places further down the
// list. A pass over a list much larger than the caches then does not wait on memory at each
// command. It reads only the list's own array; the command is not touched. Always inlined:
// called as a function of its own, the compiler finds it has no effect and drops the call.
__attribute__((always_inline)) inline void PrefetchCommandAhead(const PtrArray<CQVRCommand>& list,
                                                                int index) {
    const int ahead = index + kPrefetchDistance;
    if (ahead < list.GetSize()) {
        const CQVRCommand* command = list.GetAt(ahead);
        if (command != nullptr) {
            __builtin_prefetch(&command->m_nState);
            __builtin_prefetch(&command->m_tmDue);
        }
    }
}

}  // namespace qvr::channel
