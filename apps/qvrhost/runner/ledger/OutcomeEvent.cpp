/*
 * Turns a settled ledger entry into its JSON event, with null for a missing ref and for times that
 * do not apply.
 */
#include "ledger/OutcomeEvent.h"

#include "events/EventJson.h"
#include "ledger/CommandLedger.h"

namespace qvr::runner {

using json = nlohmann::ordered_json;

EventPtr MakeOutcomeEvent(const LedgerEntry& e) {
    json j = BeginEvent(EventKind::Outcome);
    j["id"] = e.id;
    j["ref"] = e.ref.empty() ? json(nullptr) : json(e.ref);
    j["rtu"] = e.rtu;
    j["channel"] = e.channel;
    j["outcome"] = OutcomeName(e.outcome);
    j["attempts"] = e.sendCount;
    j["failures"] = e.failures;
    j["source"] = e.source;
    j["due"] = EventTimeOrNull(e.queued, e.queuedAt);
    j["sent"] = EventTimeOrNull(e.everSent, e.sentAt);
    // settledAt counts as the answer time only for an answered command; other outcomes give null
    // here.
    j["answered"] = EventTimeOrNull(e.outcome == CommandOutcome::Answered, e.settledAt);
    return FinishEvent(EventKind::Outcome, e.rtu, e.channel, j, e.id);
}

}  // namespace qvr::runner
