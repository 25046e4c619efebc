// What a ledger file holds, told in one line for `qvrhost --check` and for a configuration
// read again: how many commands in each state, their outcomes, what the broker has not had.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/Result.h"
#include "host/DateTime.h"

namespace qvr::runner {

struct StoreSummary {
    std::int64_t commands = 0;
    std::int64_t pending = 0;
    std::int64_t inFlight = 0;  // sending or sent: "interrupted" at the next start
    std::int64_t settled = 0;
    std::map<std::string, std::int64_t> outcomes;  // settled, by outcome
    std::int64_t undelivered = 0;
    std::int64_t firstId = 0;
    std::int64_t lastId = 0;
    DateTime oldestSettled;  // zero when none
};

// "ledger /var/lib/qvrhost/ledger.db: 12 command(s): 2 pending, ..."
std::string DescribeSummary(const std::string& path, const StoreSummary& summary);

// What `qvrhost --check` says of the ledger file at path (empty: memory only), with the
// checks of the start and without writing anything beside it; the reason when the runner
// would refuse it.
Result<std::string> DescribeLedgerFile(const std::string& path);

}  // namespace qvr::runner
