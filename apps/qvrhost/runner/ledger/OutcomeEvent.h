// The event of a settled command, as the ledger publishes it.
#pragma once

#include "events/RunnerEvent.h"

namespace qvr::runner {

struct LedgerEntry;

// {"event":"outcome", id, ref (the submitter's, or null), rtu, channel, outcome, attempts,
// failures, source, due, sent, answered (times "YYYY-MM-DD HH:MM:SS" or null)}.
EventPtr MakeOutcomeEvent(const LedgerEntry& entry);

}  // namespace qvr::runner
