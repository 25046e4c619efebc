// The host lookups every channel operation starts from, in one place.
#pragma once

#include <memory>

#include "channel/rules/CommandEligibility.h"
#include "host/CommChannel.h"
#include "host/Command.h"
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

}  // namespace qvr::channel
