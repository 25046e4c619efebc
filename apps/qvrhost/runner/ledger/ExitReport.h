// What the runner says of its commands when it stops: the settled ones counted by outcome in one
// line, then one line for each command it leaves unsettled (still pending, interrupted) or whose
// outcome the ledger file did not take. A runner that took a million commands still says it in
// a few lines.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ledger/CommandLedger.h"

namespace qvr::runner {

// counts: every outcome given since the start (CommandLedger::OutcomeCounts). held: the
// commands still in memory, in id order. unwritten: the ids among them whose outcome waits for
// the ledger file. The lines without the "at exit: " in front.
std::vector<std::string> ExitReportLines(const std::map<CommandOutcome, std::size_t>& counts,
                                         const std::vector<LedgerEntry>& held,
                                         const std::set<int>& unwritten);

// The same, from the ledger as it is now.
std::vector<std::string> ExitReportLines(const CommandLedger& ledger);

}  // namespace qvr::runner
