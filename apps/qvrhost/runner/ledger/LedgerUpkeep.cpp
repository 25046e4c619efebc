/*
 * Retries refused ledger writes and prunes old settled commands, both driven by the time the main
 * loop passes to Care, which skips a repeated time.
 */
#include "ledger/LedgerUpkeep.h"

#include <cstdint>
#include <string>

#include "core/RunnerMessage.h"

namespace qvr::runner {

void LedgerUpkeep::Prune(DateTime now) {
    std::int64_t removed = 0;
    const DateTime before = now - TimeSpan(m_keepDays, 0, 0, 0);
    if (m_store.Prune(before, &removed).done()) {
        RunnerMessage("ledger " + m_store.Path() + ": " + std::to_string(removed) +
                      " command(s) settled over " + std::to_string(m_keepDays) +
                      " day(s) ago removed");
    }
    // Set whether or not the removal succeeded, so Care waits a full day before trying again.
    m_lastPrune = now;
}

void LedgerUpkeep::Care(DateTime now) {
    if (now == m_lastRetry) {
        return;
    }
    m_lastRetry = now;
    m_ledger.RetryWrites();
    if ((now - m_lastPrune).GetTotalSeconds() >= kPruneEverySecs) {
        Prune(now);
    }
}

}  // namespace qvr::runner
