// The ledger file's care while the runner runs: the changes it could not take are written
// again, at most once a second, and the commands settled over [ledger] keep_days ago leave it
// once a day.
#pragma once

#include "host/DateTime.h"
#include "ledger/CommandLedger.h"
#include "ledger/LedgerDatabase.h"

namespace qvr::runner {

class LedgerUpkeep {
public:
    LedgerUpkeep(CommandLedger& ledger, LedgerDatabase& store, int keepDays)
        : m_ledger(ledger), m_store(store), m_keepDays(keepDays) {}
    // Removes the old settled commands now, and says how many left.
    void Prune(DateTime now);
    // From the main loop, every turn.
    void Care(DateTime now);

private:
    static constexpr int kPruneEverySecs = 24 * 3600;
    CommandLedger& m_ledger;
    LedgerDatabase& m_store;
    int m_keepDays;
    DateTime m_lastRetry;
    DateTime m_lastPrune;
};

}  // namespace qvr::runner
