// The host lookups every channel operation starts from, in one place.
#pragma once

#include <memory>

#include "channel/rules/CommandEligibility.h"
#include "host/CommChannel.h"
#include "host/Command.h"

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

}  // namespace qvr::channel
